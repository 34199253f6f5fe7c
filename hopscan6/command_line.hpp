// The options and the data-size operand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "exit_status.hpp"

namespace hopscan6 {

// Each gives the status to end with, or nothing to carry on.
std::optional<exit_status> parse_options(int argc, char** argv, std::FILE* out, std::FILE* err);
std::optional<exit_status> read_data_size(const char* operand, std::FILE* err);
int read_number(const char* text);
std::uint16_t read_port(const char* text);
std::optional<double> read_alpha(const char* text);
void print_usage(std::FILE* err);

}  // namespace hopscan6
