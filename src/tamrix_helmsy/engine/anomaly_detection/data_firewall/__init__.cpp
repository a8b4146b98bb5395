// Package tamrix_helmsy.engine.anomaly_detection.data_firewall: the data firewall, which runs
// configured column tests, interprets their results and turns them into recommendations. The
// configuration parser is reached through its module.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::data_firewall {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The data firewall";
    bridge::lazy_exports(
        m,
        {{"DataFirewall", "tamrix_helmsy.engine.anomaly_detection.data_firewall.data_firewall"}});
    py::list all;
    all.append("DataFirewall");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.data_firewall", bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::data_firewall
