/*
 * aStream_ZeroMQClient.h - the byte stream under a client link of a device
 * server: packets go to the server's frontend one packet frame each, and
 * the server's replies and stream batches come back as frames whose bytes
 * are read one after another, without separators.
 *
 * A broker thread owns the one socket connected to the server; the link's
 * output thread (write) and input thread (get) reach it through a pair of
 * in-process sockets each, so every socket is used by one thread only.
 *
 * The connection is made in the background: a server that is not there
 * shows only as gets that answer aErrNotReady after aCLIENT_READ_WAIT_MS.
 * A write of several packets (a pooled write) goes out as one frame per
 * packet; an empty frame from the server is skipped.
 */
#pragma once

#include <cstdint>

#include "common/aStream.h"

constexpr int aCLIENT_READ_WAIT_MS = 1000;
constexpr int aCLIENT_BROKER_WAKE_MS = 1000;

/* address: the server's IPv4 address in network byte order; port in host order. */
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
