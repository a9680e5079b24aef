/*
 * aDiscovery.h - finding devices and describing each by a linkSpec.
 *
 * Every enumeration calls the caller's function once per device found, with
 * a specifier that is valid only during the call, an "accepted" flag that
 * starts false, and the caller's context; a false answer stops the search.
 * The result is the number of calls that set "accepted", in 8 bits.
 *
 * USB devices of the family are listed through the library's libusb
 * context. TCP/IP devices answer a multicast query: a 16-byte datagram whose
 * first byte is 0x01, sent to 232.2.2.2 port 9888 once on every IPv4
 * interface but loopback (or on the one given), answered by a 16-byte
 * unicast reply to port 9889; the search ends after 2 s without a reply.
 * Device servers (the Nebra types) are not found by this build.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/aLinkSpec.h"

typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* specifier, bool* accepted, void* context);

/* interfaceAddress: IPv4, network byte order; used by the network kinds only. */
uint8_t aDiscovery_EnumerateModules(uint32_t type, aDiscoveryModuleFoundProc found, void* context,
                                    uint32_t interfaceAddress);

/* A new specifier the caller destroys, or none. */
linkSpec* aDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress);
/* The first device with a non-zero serial number. */
linkSpec* aDiscovery_FindFirstModule(uint32_t type, uint32_t interfaceAddress);

/* The TCP/IP query and its replies. */
constexpr char aDISCOVERY_QUERY_GROUP[] = "232.2.2.2";
constexpr uint16_t aDISCOVERY_QUERY_PORT = 9888;
constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;
constexpr size_t aDISCOVERY_QUERY_SIZE = 16;
constexpr uint8_t aDISCOVERY_QUERY_BYTE = 0x01;
constexpr size_t aDISCOVERY_REPLY_SIZE = 16;
constexpr size_t aDISCOVERY_REPLY_MIN = 8;  // up to the serial number; shorter replies are dropped
constexpr int aDISCOVERY_REPLY_WAIT_MS = 2000;
constexpr int aDISCOVERY_QUERY_LIMIT_MS = 10000;

/* Reads a reply from any host: byte 1 module (and router) address, 2..3 TCP
 * port and 4..7 serial number (both little-endian), 12 model (0xFF when the
 * reply is shorter). False for a reply without its serial number. */
bool aDiscovery_ParseTCPIPReply(const uint8_t* reply, size_t length, uint32_t senderAddress,
                                linkSpec* specifier);

/* This host's IPv4 interface addresses (network byte order), at most capacity. */
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
/* The dotted quad of an address into text (cleared first); its length, or 0
 * when length is below 16. */
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t length);
