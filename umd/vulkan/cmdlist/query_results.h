// What the FCP program that copies query results reads of a query pool:
// the query types, whose result slots differ, and the format the results
// are copied in.
#ifndef UMD_VULKAN_CMDLIST_QUERY_RESULTS_H
#define UMD_VULKAN_CMDLIST_QUERY_RESULTS_H

#include <cstdint>

namespace Core {

enum QueryType : uint32_t {
    QUERY_TYPE_OCCLUSION = 0,
    QUERY_TYPE_PIPELINE_STATISTICS = 1,
    QUERY_TYPE_TIMESTAMP = 2,
    QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM = 1000028004,
    QUERY_TYPE_PRIMITIVES_GENERATED = 1000382000,
};

struct QueryPoolResultsFormat {
    uint8_t resultIs32Bit;
    uint8_t withoutAvailability;
    uint8_t partialResults;
    uint8_t reserved;
    uint32_t firstQuery;
    uint32_t queryCount;
    uint32_t stride;
    uint64_t dstOffset;
};

}  // namespace Core

#endif
