/*
 * aServerPool.h - a device server's unfinished UEI byte runs: each
 * client's run is held until its last packet, so that it reaches the device
 * whole, with no other packet between its packets. Used by the server's
 * broker thread alone.
 *
 * A run belongs to one client and one UEI (module address, command, option
 * byte and index byte); other packets of that client pass by it. Sequence
 * numbers count modulo 128, so runs of any length complete. A run that
 * stops coming ages: after aSERVER_POOL_TTL UEI packets from any client
 * without one of its own it is dropped, and a new run of the same UEI (its
 * packet 0) replaces an unfinished one.
 */
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/aPacket.h"

constexpr int aSERVER_POOL_TTL = 2000;

struct aServerPool {
    std::string client;  // the client's identity frame
    uint8_t address = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    std::vector<aPacket> packets;
    uint8_t sequence = 0;  // of the last packet taken
    int ttl = aSERVER_POOL_TTL;
};

enum class aPoolResult {
    Passed,    // not part of a run: it goes on as a request of its own
    Held,      // kept in its run
    Complete,  // the run's last packet: the run is handed out whole
    Dropped,   // out of sequence: the run it belongs to cannot complete
};

/* Offers a client's packet to the pools; with Complete, run holds the
 * run's packets in order and its pool is gone. */
aPoolResult _aServerPool_Offer(std::list<aServerPool>& pools, const std::string& client,
                               const aPacket& packet, std::vector<aPacket>* run);
