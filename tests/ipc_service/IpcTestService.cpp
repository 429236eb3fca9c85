// A small service for the IPC tests. It listens as the service named by its first argument (or on the socket
// handed over by socket activation), exports a ScriptedObject on every connection, and ends with exit status
// 0 as soon as any connection ends, as the product's services do. With a second argument it first appends its
// pid to the file of that name, so a test can count how often it was started.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>

#include "platform/ipc/ServiceListener.h"
#include "platform/ipc/TestObjects.h"
#include "platform/log/Log.h"

namespace {

class Delegate : public nimbret::ipc::ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(nimbret::ipc::Connection& connection) override {
        connection.setExportedObject(object_);
        connection.setInvalidationHandler([] {
            nimbret::log::flush();
            ::_exit(0);
        });
        connection.resume();
        return true;
    }

  private:
    std::shared_ptr<nimbret::ipc::testsupport::ScriptedObject> object_ =
        std::make_shared<nimbret::ipc::testsupport::ScriptedObject>();
};

Delegate delegate;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IDENTIFIER [STARTS-FILE]\n", argv[0]);
        return 2;
    }
    if (argc > 2) std::ofstream(argv[2], std::ios::app) << ::getpid() << "\n";
    try {
        auto listener = nimbret::ipc::ServiceListener::service(argv[1]);
        listener->setDelegate(&delegate);
        listener->resume();
        nimbret::ipc::serveForever();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
