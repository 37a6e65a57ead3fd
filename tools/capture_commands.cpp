#include "tools/capture_commands.hpp"

void add_capture_commands(CLI::App &) {}
