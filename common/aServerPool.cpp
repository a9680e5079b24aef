/*
 * Gathers each client's UEI byte runs. Any UEI payload ages every pool, then is matched to a pool
 * by client, address and the first three data bytes. A run's packet 0 opens a pool, and a packet
 * whose sequence follows the last one taken is appended. A packet without the continue flag hands
 * the whole run out and erases its pool. A packet for no pool that does not start a run passes
 * through untouched.
 */
#include "common/aServerPool.h"

#include "common/aDebug.h"
#include "common/aUEI.h"

namespace {

constexpr uint8_t kRunPacketLength = 28;

bool sSameUEI(const aServerPool& pool, const std::string& client, const aPacket& p) {
    return pool.client == client && pool.address == p.address && pool.command == p.data[0] &&
           pool.option == p.data[1] && pool.index == p.data[2];
}

bool sContinues(const aPacket& p) { return aUEI_getBytesFullPacket(&p) && aUEI_getBytesContinue(&p); }

bool sStartsRun(const aPacket& p) {
    // Packet 0 of a run: exactly 28 bytes, the continue flag set and sequence 0.
    return p.length == kRunPacketLength && aUEI_getBytesContinue(&p) && aUEI_getBytesSequence(&p) == 0;
}

aServerPool sNewPool(const std::string& client, const aPacket& p) {
    aServerPool pool;
    pool.client = client;
    pool.address = p.address;
    pool.command = p.data[0];
    pool.option = p.data[1];
    pool.index = p.data[2];
    pool.packets.push_back(p);
    return pool;
}

/* Every UEI packet ages every run; one that ran out is dropped. */
void sAge(std::list<aServerPool>& pools) {
    for (auto it = pools.begin(); it != pools.end();) {
        // Post-decrement: a pool is erased on the offer that finds its ttl already at 0, so from
        // 2000 it survives 2000 offers and goes on the 2001st.
        if (it->ttl-- > 0) {
            ++it;
            continue;
        }
        aDEBUG_PRINTF(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
        it = pools.erase(it);
    }
}

}  // namespace

aPoolResult _aServerPool_Offer(std::list<aServerPool>& pools, const std::string& client,
                               const aPacket& packet, std::vector<aPacket>* run) {
    if (!aUEI_isUEIPayload(&packet)) return aPoolResult::Passed;
    sAge(pools);
    // Shorter payloads lack the command, option and index bytes that identify a run, yet they have
    // already aged the pools.
    if (packet.length < 3) return aPoolResult::Passed;
    auto pool = pools.begin();
    while (pool != pools.end() && !sSameUEI(*pool, client, packet)) ++pool;
    if (pool == pools.end()) {
        if (!sStartsRun(packet)) return aPoolResult::Passed;
        pools.push_back(sNewPool(client, packet));
        return aPoolResult::Held;
    }
    uint8_t sequence = aUEI_getBytesSequence(&packet);
    // A new pool's sequence is 0, so after packet 0 the next expected is 1; the mask makes the
    // count wrap.
    if (sequence != ((pool->sequence + 1) & aUEI_BYTES_SEQUENCE_MASK)) {
        if (sStartsRun(packet)) {
            // The client gave up on the old run and starts again.
            *pool = sNewPool(client, packet);
            return aPoolResult::Held;
        }
        aDEBUG_PRINTF(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        // The pool keeps its old sequence and age, so the expected packet can still follow or the
        // pool ages out.
        return aPoolResult::Dropped;
    }
    pool->packets.push_back(packet);
    pool->ttl = aSERVER_POOL_TTL;
    if (sContinues(packet)) {
        pool->sequence = sequence;
        return aPoolResult::Held;
    }
    // With a null run the packets go with the erased pool.
    if (run) *run = std::move(pool->packets);
    pools.erase(pool);
    return aPoolResult::Complete;
}
