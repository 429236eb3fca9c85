#pragma once

#include <filesystem>

#include "platform/sandbox/Sandbox.h"

namespace nimbret {

// The folders the download service keeps once sandboxed. They are fixed when the service starts, since a
// restriction can only narrow later.
struct DownloaderFolders {
    std::filesystem::path container;  // the service's data container, with the models root
    std::filesystem::path runtime;    // the runtime folder of the service sockets
    std::filesystem::path resources;  // the core resource bundle
};

// The folders of the download service as this process finds them (files and ipc layers). Creates the
// container (0700) and the runtime folder when missing: a folder that doesn't exist is left out of the rules.
DownloaderFolders downloaderFolders();

// Read only: the core resources, the system files any process needs (sandbox::withSystemFiles) and, wherever
// their links lead, the folders of what name resolution and TLS read (/etc/resolv.conf, /etc/hosts,
// /etc/nsswitch.conf, /etc/host.conf, /etc/gai.conf, and the certificate authorities of the HTTP sessions):
// on many systems /etc/resolv.conf is a link into a resolver daemon's folder under /run, whose file is
// replaced by renaming a new one over it. Read and write: the container, where the models, their staging
// folders and the transfers' temporary files lie, and the runtime folder. Nothing else of the home folder.
// Landlock's second ABI at least, since files move between the container's folders.
// Sockets: IPv4 and IPv6 for the catalogue and the name servers, netlink for the machine's addresses (glibc's
// getaddrinfo reads them to order a name's several addresses), and Unix sockets only as connected pairs: the
// service listens on the socket it was handed or made before and accepts, and reaches no local service, the
// name service cache and resolver daemons included, so names are looked up in /etc/hosts and through DNS.
sandbox::SandboxRules downloaderSandboxRules(const DownloaderFolders& folders);

}  // namespace nimbret
