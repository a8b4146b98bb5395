// Precompiled header of the module files: the interpreter and pybind11's object layer.
#pragma once

#include "bridge/api.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
