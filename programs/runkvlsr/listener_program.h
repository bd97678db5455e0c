// The listener program's body, shared by runkvlsr and the tests that run
// it with a responder of their own.
#pragma once

namespace zvo::programs {

int run_listener(int argc, char **argv);

}  // namespace zvo::programs
