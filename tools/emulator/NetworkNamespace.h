/*
 * NetworkNamespace.h - whether this process runs in a network namespace of
 * its own, made for a test (unshare -n), rather than on the machine's
 * network. Whatever answers or sends discovery datagrams asks first.
 */
#pragma once

#include <string>

namespace emulator {

/* True when the process's network namespace differs from the initial one:
 * that of process 1, or, where that cannot be read, that of the nearest
 * ancestor in another namespace. False with the reason otherwise. */
bool InPrivateNetworkNamespace(std::string* why = nullptr);

}  // namespace emulator
