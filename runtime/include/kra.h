/* Binary interface of the accelerator runtime library libkra.so.
 * The board's library and the host stand-in both implement exactly this,
 * so a test bench built against one runs against the other unchanged. */
#ifndef KRA_H
#define KRA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t kra_status_t;

struct kra_context;
typedef struct kra_context* kra_ctx_handle_t;

typedef enum { KRA_TENSOR_INPUT = 0, KRA_TENSOR_OUTPUT = 1 } kra_tensor_kind_t;

typedef struct {
    uint32_t id;
    uint32_t size; /* bytes */
    uint32_t data_type;
    uint32_t layout;
    uint32_t reserved;
} tensor_desc_t;

typedef struct {
    char umd_version[16];
    char kmd_version[16];
} kra_driver_version_t;

/* For KRA_IOCTL_GET_BUILD_VERSION the caller fills graph_id; build_version and reserved come back. */
typedef struct {
    uint64_t graph_id;
    uint32_t build_version;
    uint32_t reserved;
} kra_build_version_t;

typedef struct {
    uint8_t reserved[56];
} kra_job_settings_t;

typedef struct {
    kra_job_settings_t* settings;
} kra_job_params_t;

typedef struct {
    const char* dump_dir;
    const void* reserved0;
    const void* reserved1;
    const void* reserved2;
} kra_dump_config_t;

#define KRA_IOCTL_TARGET_DEVICE 1u
#define KRA_IOCTL_GET_BUILD_VERSION 0x100u
#define KRA_IOCTL_GET_DRIVER_VERSION 0x110u

kra_status_t kra_init_context(kra_ctx_handle_t* ctx, uint32_t flags);
kra_status_t kra_deinit_context(kra_ctx_handle_t ctx);
kra_status_t kra_get_error_message(kra_ctx_handle_t ctx, kra_status_t status, const char** text);
kra_status_t kra_ioctl(kra_ctx_handle_t ctx, uint32_t target, uint32_t cmd, void* arg);
kra_status_t kra_load_graph(kra_ctx_handle_t ctx, const char* graph_file, uint64_t* graph_id,
                            const void* options);
kra_status_t kra_unload_graph(kra_ctx_handle_t ctx, uint64_t graph_id);
kra_status_t kra_get_tensor_count(kra_ctx_handle_t ctx, uint64_t graph_id, kra_tensor_kind_t kind,
                                  uint32_t* count);
kra_status_t kra_get_tensor_descriptor(kra_ctx_handle_t ctx, uint64_t graph_id,
                                       kra_tensor_kind_t kind, uint32_t index, tensor_desc_t* desc);
kra_status_t kra_create_job(kra_ctx_handle_t ctx, uint64_t graph_id, uint64_t* job_id,
                            kra_job_params_t* params);
kra_status_t kra_config_job(kra_ctx_handle_t ctx, uint64_t job_id, uint32_t dump_opt,
                            kra_dump_config_t* dump);
kra_status_t kra_clean_job(kra_ctx_handle_t ctx, uint64_t job_id);
kra_status_t kra_load_tensor(kra_ctx_handle_t ctx, uint64_t job_id, uint32_t index,
                             const void* data);
kra_status_t kra_job_infer_sync(kra_ctx_handle_t ctx, uint64_t job_id, int32_t timeout);
kra_status_t kra_get_tensor(kra_ctx_handle_t ctx, uint64_t job_id, kra_tensor_kind_t kind,
                            uint32_t index, void* data);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* These sizes pin the layout that callers and both library builds exchange across the C interface. */
static_assert(sizeof(tensor_desc_t) == 20, "tensor_desc_t layout");
static_assert(sizeof(kra_driver_version_t) == 32, "kra_driver_version_t layout");
static_assert(sizeof(kra_build_version_t) == 16, "kra_build_version_t layout");
static_assert(sizeof(kra_job_settings_t) == 56, "kra_job_settings_t layout");
static_assert(sizeof(kra_dump_config_t) == 4 * sizeof(void*), "kra_dump_config_t layout");
static_assert(sizeof(kra_tensor_kind_t) == sizeof(int), "kra_tensor_kind_t is int-sized");
#endif

#endif /* KRA_H */
