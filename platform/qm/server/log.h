// kvqmd's own log: one line per event in <qm dir>/errors/KVQMD.LOG, and on
// standard error while the server has one.
#pragma once

#include <string>

namespace zvo::qm {

void open_log(const std::string &path);
void log_line(const std::string &text);

}  // namespace zvo::qm
