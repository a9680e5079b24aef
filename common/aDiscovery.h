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
 *
 * Device servers (the Nebra types) answer with their linkSpec as its raw
 * 128 bytes: servers on this host (local mode: interface 0 or 127.0.0.1) to
 * a multicast probe on the loopback interface, the others to UDP beacons on
 * port 8585 of the interface given.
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

/* Device servers of this host and of the network given (interface 0 or
 * 127.0.0.1: this host's only). */
uint8_t aDiscovery_Enumerate_NebraModules(aDiscoveryModuleFoundProc found, void* context,
                                          uint32_t interfaceAddress);

/* The multicast probe: a server holds the query port 9850 + n (n < 50) on
 * 224.0.0.7 and answers the 4-byte magic (little-endian) on 9950 + n. */
constexpr char aNEBRA_PROBE_GROUP[] = "224.0.0.7";
constexpr uint16_t aNEBRA_PROBE_QUERY_PORT = 9850;
constexpr uint16_t aNEBRA_PROBE_ANSWER_PORT = 9950;
constexpr int aNEBRA_PROBE_PORTS = 50;
constexpr uint32_t aNEBRA_PROBE_MAGIC = 0xABCDDCBA;
/* Beacons: a search publishes the filter text, servers answer with their
 * specifier for aNEBRA_BEACON_PUBLISH_MS. */
constexpr char DISCOVERY_BEACON_FILTER[] = "Quillcore2-Discovery";
constexpr size_t aNEBRA_BEACON_FILTER_SIZE = sizeof(DISCOVERY_BEACON_FILTER) - 1;
constexpr uint16_t aNEBRA_BEACON_PORT = 8585;
constexpr int aNEBRA_BEACON_INTERVAL_MS = 100;
constexpr int aNEBRA_BEACON_ATTEMPTS = 22;
constexpr int aNEBRA_BEACON_PUBLISH_MS = 2000;
constexpr size_t aNEBRA_MAX_INTERFACES = 50;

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
