/* In C an enum parameter is just an int, so any value may arrive. */
#include "kra.h"

kra_status_t kt_count_with_kind(kra_ctx_handle_t ctx, uint64_t graph, int kind, uint32_t* count) {
    return kra_get_tensor_count(ctx, graph, (kra_tensor_kind_t)kind, count);
}

kra_status_t kt_get_with_kind(kra_ctx_handle_t ctx, uint64_t job, int kind, uint32_t index,
                              void* data) {
    return kra_get_tensor(ctx, job, (kra_tensor_kind_t)kind, index, data);
}
