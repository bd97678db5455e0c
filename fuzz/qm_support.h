// A queue manager of the stand-in for the fuzz targets: created with its
// store in the target's own data root and served by the server on its
// socket in this process, on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "platform/qm/common/paths.h"
#include "platform/qm/server/queue_manager.h"
#include "platform/qm/server/server.h"

namespace fuzz {

struct Running {
  Running() = default;
  Running(Running &&) = default;
  // The server is stopped before the queue manager it serves goes.
  ~Running() {
    if (!thread.joinable()) return;
    server->request_stop(true);
    thread.join();
    server->finish();
  }
  std::unique_ptr<zvo::qm::QueueManager> qm;
  std::unique_ptr<zvo::qm::Server> server;
  std::string socket;
  std::thread thread;
};

inline const Running &running() {
  static const Running r = [] {
    Running made;
    (void)fuzz::data_root();
    const std::string store = zvo::qm::qm_store_path(kQm);
    zvo::qm::make_dirs(zvo::qm::qm_data_path(kQm) + "/errors");
    zvo::qm::QueueManager::create(kQm, store, zvo::qm::Store::Sync::Off);
    made.qm = std::make_unique<zvo::qm::QueueManager>(kQm, zvo::qm::Store::open(store, false, zvo::qm::Store::Sync::Off));
    made.qm->load();
    made.server = std::make_unique<zvo::qm::Server>(*made.qm);
    made.socket = zvo::qm::qm_socket_path(kQm);
    std::string error;
    if (!made.server->listen(made.socket, error)) fuzz::fault(error.c_str());
    made.thread = std::thread([server = made.server.get()] { server->run(); });
    return made;
  }();
  return r;
}

}  // namespace fuzz
