#pragma once
// The command-line library's command type, declared for headers that only pass it along. The
// library's own header builds a set of objects in every file that includes it, at every start
// of the program, so only the files that build or read commands include it.

namespace CLI {
class App;
} // namespace CLI
