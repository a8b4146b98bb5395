// The language-model switch shared by every provider of language-model agents and models.
//
// `TAMRIX_LLM_ENABLED` decides whether code, data summaries and prompts may go to a language-model
// service at all. The daemon writes "1" or "0", but users also edit the `.env` file or the
// environment by hand, and a hand-written "false" or "off" plainly means off: sending the user's
// code to a model service against that intent is the worse mistake, so the common words for off
// count as off. Everything else, the empty text included, counts as on, and an unset variable
// is off.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy {

inline constexpr const char *kLlmSwitchVariable = "TAMRIX_LLM_ENABLED";

// True when language models are switched on. The process environment is read at every call
// (the daemon reloads its `.env` file into it when the settings change): "0", "false", "off"
// and "no", in any letter case and with surrounding blanks, and an unset variable, are off.
inline bool llm_enabled() {
    pybind11::object value =
        bridge::import_attr("os", "environ").attr("get")(kLlmSwitchVariable, "0");
    pybind11::object word = value.attr("strip")().attr("lower")();
    for (const char *off : {"0", "false", "off", "no"}) {
        if (bridge::compare(word, pybind11::str(off), Py_EQ)) {
            return false;
        }
    }
    return true;
}

} // namespace tamrix_helmsy
