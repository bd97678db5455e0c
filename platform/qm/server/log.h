// kvqmd's own log lines, written by the common services' log writer into
// the queue manager's error log once the server knows its queue manager,
// on standard error before.
#pragma once

#include <string>

namespace zvo::qm {

void open_log(const std::string &qm);
void log_line(const std::string &text);

}  // namespace zvo::qm
