/*
 * aMulticast.h - UDP multicast endpoints, IPv4 only: a sender towards a
 * group and port, or a receiver bound to the port that has joined the group
 * on one interface. Datagrams stay on the local network (TTL 1) and are
 * looped back to receivers on this host; a receive waits at most
 * aMULTICAST_RECEIVE_TIMEOUT_MS.
 *
 * Receivers bind without address reuse, so a port that one receiver holds
 * cannot be bound by a second one: device servers claim their discovery
 * port that way.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct aMulticastRecord* aMulticastRef;

constexpr int aMULTICAST_RECEIVE_TIMEOUT_MS = 1000;
constexpr uint8_t aMULTICAST_TTL = 1;

/* Results of send, receive and destroy besides a byte count. */
constexpr int aMULTICAST_ERROR = -1;  // socket error or receive time-out
constexpr int aMULTICAST_NULL = -2;
constexpr int aMULTICAST_WRONG_DIRECTION = -3;

/* interfaceAddress: IPv4 in network byte order, 0 or 127.0.0.1 for the
 * loopback interface. groupAddress: dotted-quad text. Null on any failure. */
aMulticastRef aMulticast_Create(uint32_t interfaceAddress, const char* groupAddress, uint16_t port,
                                bool sender);
/* A receiver that other shared receivers of the port may bind beside; each
 * gets every datagram. For answers that several askers wait for at once. */
aMulticastRef aMulticast_CreateSharedReceiver(uint32_t interfaceAddress, const char* groupAddress,
                                              uint16_t port);
/* Bytes sent, or a negative result above. */
int aMulticast_Send(aMulticastRef endpoint, const void* bytes, size_t length);
/* Bytes received (a longer datagram is cut to size), or a negative result above. */
int aMulticast_Receive(aMulticastRef endpoint, void* buffer, size_t size);
/* The socket, for a caller that waits on it together with something else;
 * -1 for null. */
int aMulticast_Descriptor(aMulticastRef endpoint);
/* 0, or aMULTICAST_NULL; clears the handle. */
int aMulticast_Destroy(aMulticastRef* endpoint);
