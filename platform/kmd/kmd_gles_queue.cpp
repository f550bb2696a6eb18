#include "platform/kmd/kmd_gles_queue.h"

#include <string.h>

namespace Kmd {

uint32_t GlesRunRing(const uint8_t* ring, uint32_t readIndex, uint32_t writeIndex, const GlesRingHost& host,
                     uint64_t* consumed)
{
    readIndex %= GLES_RING_ENTRIES;
    writeIndex %= GLES_RING_ENTRIES;
    while (readIndex != writeIndex) {
        const uint8_t* command = ring + static_cast<uint64_t>(readIndex) * GLES_CMD_BYTES;
        const bool queueFormat = GlesCmdGet(command, GLES_CMD_FORMAT) == GLES_CMD_FORMAT_QUEUE;
        const uint64_t opcode = GlesCmdGet(command, GLES_CMD_OPCODE);
        const uint64_t address = GlesCmdGet(command, GLES_CMD_SLOT);
        const uint64_t value = GlesCmdGet(command, GLES_CMD_VALUE);
        if (queueFormat && opcode == GLES_CMD_OP_WAIT) {
            uint8_t* word = host.word(host.model, address);
            uint64_t current = 0;
            if (word != nullptr) {
                memcpy(&current, word, sizeof(current));
            }
            // An unknown word never arrives: the ring stalls as on the GPU.
            if (word == nullptr || current < value) {
                break;
            }
        } else if (queueFormat && opcode == GLES_CMD_OP_SIGNAL) {
            const uint32_t token = GlesCmdGet(command, GLES_CMD_TOKEN_COMPLETES) != 0
                                       ? static_cast<uint32_t>(GlesCmdGet(command, GLES_CMD_TOKEN))
                                       : 0;
            host.signal(host.model, host.ownerFd, address, value, token);
        }
        // Barriers and anything else complete without effect on memory.
        readIndex = (readIndex + 1) % GLES_RING_ENTRIES;
        ++*consumed;
    }
    return readIndex;
}

GlesRecordResult GlesRunRecord(const uint8_t* descriptor, const GlesRecordHost& host, uint64_t timestamp)
{
    const GlesDescFields desc = GlesDescGet(descriptor);
    uint8_t* record = host.bytes(host.model, desc.record, GLES_RECORD_BYTES);
    if (record == nullptr) {
        return GlesRecordResult::FAULT;
    }
    const GlesRecordFields fields = GlesRecordGet(record);
    switch (desc.kind) {
    case GLES_RECORD_TIMESTAMP:
        memcpy(record + GLES_RECORD_VALUE, &timestamp, sizeof(timestamp));
        return GlesRecordResult::DONE;
    case GLES_RECORD_FILL:
    case GLES_RECORD_SIGNAL: {
        uint8_t* word = host.bytes(host.model, fields.address, sizeof(uint64_t));
        if (word == nullptr) {
            return GlesRecordResult::FAULT;
        }
        if (desc.kind == GLES_RECORD_FILL) {
            memcpy(word, &fields.value, sizeof(fields.value));
        } else {
            host.signal(host.model, host.ownerFd, fields.address, fields.value, desc.token);
        }
        return GlesRecordResult::DONE;
    }
    case GLES_RECORD_WAIT: {
        const uint8_t* word = host.bytes(host.model, fields.address, sizeof(uint64_t));
        if (word == nullptr) {
            return GlesRecordResult::FAULT;
        }
        uint64_t current = 0;
        memcpy(&current, word, sizeof(current));
        return current >= fields.value ? GlesRecordResult::DONE : GlesRecordResult::WAITING;
    }
    default:
        return GlesRecordResult::FAULT;
    }
}

}  // namespace Kmd
