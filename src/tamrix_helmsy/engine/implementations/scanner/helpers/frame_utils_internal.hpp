// The frame operations that the tracer and the registries run on every trace event, callable
// without going through Python. Each takes the interpreter's frame object (or any object with
// the same attributes).
#pragma once

#include <cstdint>
#include <string>

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_utils {

namespace py = pybind11;

// The canonical form of a file name: names in angle brackets unchanged, others absolute and
// case-normalised, through the class-wide 32-entry name cache.
py::object canonic(py::handle filename);

// The file name a frame is attributed to.
py::object get_filename_from_frame(py::handle frame);

// ((identity, use count, f_lasti),): the use count read from `registry` (None counts 0).
py::tuple build_frame_key(py::handle frame, py::handle registry);

// 16 lowercase hexadecimal digits: the seeded XXH64 of the frame's position.
std::string create_hash_from_frame(py::handle frame, std::uint64_t seed);

// The logical caller of a frame, across asyncio tasks; None when there is none.
py::object get_back_frame(py::handle frame, py::handle default_base_frame);

// A frame's current line (`f_lineno`), None when the frame has none.
py::object frame_lineno(py::handle frame);

// A frame's last-instruction offset (`f_lasti`).
py::object frame_lasti(py::handle frame);

// A frame's locals map (`f_locals`): for the interpreter's frames the map its fast locals are
// copied into at this call.
py::object frame_locals(py::handle frame);

// The name of the frame's code object (`f_code.co_name`).
py::object frame_code_name(py::handle frame);

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_utils
