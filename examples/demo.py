"""Demo of the argument configuration: missing arguments filled from a JSON configuration."""

import json
import tempfile
from pathlib import Path

from tamrix_helmsy.core.biasparams import BiasParams
from tamrix_helmsy.core.config import (
    get_function_config,
    tamrix_config,
    tamrix_pipeline_details,
    get_pipeline_details,
    use_config_for_missing_args,
)


@use_config_for_missing_args
def scan_accuracy_metrics(data, thresholds=None, bias_params=None, seed=2, **kwargs):
    print("  scan_accuracy_metrics called with")
    print(f"    thresholds   = {thresholds}")
    print(f"    bias_params  = {bias_params}")
    print(f"    seed         = {seed}")
    print(f"    extra kwargs = {kwargs}")
    print(f"  recorded arguments: {get_function_config()}")
    return sum(data)


def main():
    document = {
        "scan_accuracy_metrics": {
            "thresholds": {"accuracy": 0.8},
            "bias_params": {
                "protected": "sex",
                "privileged": "male",
                "unprivileged": "female",
                "positive_outcome_label": 1,
                "negative_outcome_label": 0,
            },
            "extras": {"note": "from the configuration"},
        }
    }
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "config.json"
        path.write_text(json.dumps(document, indent=2))
        print(f"Configuration {path}:\n{path.read_text()}\n")

        print("Without a configuration:")
        scan_accuracy_metrics([1, 2, 3])

        print("\nInside tamrix_config (missing arguments come from the section):")
        with tamrix_config(path):
            scan_accuracy_metrics([1, 2, 3])

        print("\nA caller's argument wins over the configuration:")
        with tamrix_config(path):
            scan_accuracy_metrics([1, 2, 3], thresholds={"accuracy": 0.5}, seed=7)

    with tamrix_pipeline_details("DemoPipeline") as details:
        print(f"\nPipeline details inside the block: {get_pipeline_details()}")
    assert details.name == "DemoPipeline"
    assert isinstance(BiasParams, type)


if __name__ == "__main__":
    main()
