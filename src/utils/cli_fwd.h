// The option parser's command and option types, declared for headers that
// only pass them by reference. The files that declare options or walk a
// tree include <CLI/CLI.hpp> themselves, so a header of a command group
// costs its includers nothing of the parser.
#pragma once

namespace CLI {
class App;
class Option;
}  // namespace CLI
