/*
 * Shared links through a device server. The server and its client stream
 * are not part of this build yet, so both creations fail honestly: no entry
 * is made and no device is touched.
 */
#include "common/aDebug.h"
#include "common/aLink.h"

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference) {
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateClient - Address: %d, Port: %d, ref: %d)\n", address, port,
                  reference);
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateClient: no device-server client in this build\n");
    return 0;
}

uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateServer - device: %d, port: %d, local only: %d\n", deviceId,
                  port ? *port : 0, localOnly);
    (void)interfaceAddress;
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_CreateServer: no device server in this build\n");
    return 0;
}
