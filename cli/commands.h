#pragma once
// The subcommands of the `pellumo` command line. Each lives in its own file and takes the
// arguments after its name; it returns the process exit code.
#include <span>
#include <string_view>

namespace pellumo::cli {

using Args = std::span<const std::string_view>;

int track(Args args);
int export_(Args args);
int analyse(Args args);
int record(Args args);
int takes(Args args);
int demo(Args args);

}  // namespace pellumo::cli
