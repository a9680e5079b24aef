/*
 * aZeroMQ.h - what the device server and its client stream share on top of
 * CZMQ: the library's one-time setup of CZMQ, packet frames, non-blocking
 * sends with a bounded retry, and in-process endpoints of their own.
 *
 * A packet frame is a packet's byte form (address, length, data: 2 to 30
 * bytes) in one ZeroMQ frame.
 */
#pragma once

#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/aPacket.h"

constexpr int aZMQ_SEND_RETRIES = 100;
constexpr int aZMQ_RETRY_MS = 1;

/* Before the first CZMQ socket: CZMQ leaves SIGINT and SIGTERM to the
 * program (a library must not swallow the user's Ctrl+C). Idempotent. */
void aZeroMQ_Init();

/* A new socket pair for two threads of this process: the bound end and the
 * end connected to it, both DEALER. False (nothing left) on failure. */
bool aZeroMQ_CreatePair(const char* role, zsock_t** bound, zsock_t** connected);

/* The packet in a packet frame; false for anything else. */
bool aZeroMQ_FrameToPacket(const uint8_t* bytes, size_t size, aPacket* packet);
/* Its byte form as a new frame; none for an invalid packet. */
zframe_t* aZeroMQ_PacketToFrame(const aPacket* packet);

/* Sends the bytes as one message without blocking, retried up to `retries`
 * times 1 ms apart while the peer's queue is full; more: another frame of
 * the same message follows. False when it could not be sent. */
bool aZeroMQ_Send(zsock_t* socket, const void* bytes, size_t size, bool more, int retries);
/* Moves the frame out; it is destroyed whether sent or not. */
bool aZeroMQ_SendFrame(zsock_t* socket, zframe_t** frame, bool more, int retries);

/* Waits up to ms on the readers (sockets and file descriptors); each ready
 * one has its flag set. 0 when nothing is ready, -1 on failure. */
struct aZeroMQ_Reader {
    zsock_t* socket;  // or none, with fd set
    int fd;
    bool ready;
};
int aZeroMQ_Poll(aZeroMQ_Reader* readers, size_t count, long ms);
