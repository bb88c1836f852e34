// kra_test's log records, written by kra_test and read back by kra_report
// from these same constants. Each record is one printf format: the logger
// drops its final character (the "\n") and ends the line itself.
#ifndef KRA_RECORDS_CATALOGUE_H
#define KRA_RECORDS_CATALOGUE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kra_records {

// The logger's levels, as its record headers name them.
inline constexpr int kErr = 0;
inline constexpr int kCrit = 1;
inline constexpr int kInfo = 2;
inline constexpr int kDbg = 3;
inline constexpr int kLevelCount = 4;
inline constexpr std::string_view kLevelPrefixes[kLevelCount] = {"[Err] ", "[Crit] ", "[Info] ",
                                                                 "[Dbg] "};

struct Entry {
    const char* name;  // what tests and documents call it
    int level;
    const char* format;  // exactly as kra_test prints it
};

// --- Set-up and release -----------------------------------------------------
inline constexpr Entry kInitContextSuccess{"init_context_success", kInfo,
                                           "kra_init_context success\n"};
inline constexpr Entry kDriverVersions{"driver_versions", kInfo, "Driver UMD: %s, KMD: %s\n"};
inline constexpr Entry kLoadGraphSuccess{"load_graph_success", kInfo,
                                         "kra_load_graph_helper success: %s\n"};
inline constexpr Entry kLoadGraphFailed{"load_graph_failed", kErr,
                                        "kra_load_graph_helper: %s (%s)\n"};
inline constexpr Entry kBuildVersion{"build_version", kInfo, "KRA BIN buildversion: %x\n"};
inline constexpr Entry kCreateJobSuccess{"create_job_success", kInfo, "kra_create_job success\n"};
inline constexpr Entry kInputCountMismatch{"input_count_mismatch", kInfo,
                                           "input file count (%u) != input tensor count (%u)\n"};
// Printed as the signed number it always was.
inline constexpr Entry kFrameCount{"frame_count", kInfo, "frame count is : %d\n"};
inline constexpr Entry kCleanJobSuccess{"clean_job_success", kInfo, "kra_clean_job success\n"};
inline constexpr Entry kUnloadGraphSuccess{"unload_graph_success", kInfo,
                                           "kra_unload_graph success\n"};
inline constexpr Entry kDeinitCtxSuccess{"deinit_ctx_success", kInfo, "kra_deinit_ctx success\n"};
// A failed runtime call: its name (kRuntimeCalls), ": " and the runtime's text.
inline constexpr Entry kFailedCall{"failed_call", kErr, "%s: %s\n"};

// --- Frames -----------------------------------------------------------------
inline constexpr Entry kWarmupStart{"warmup_start", kInfo, "Warm-up: %u frames\n"};
inline constexpr Entry kWarmupDone{"warmup_done", kInfo, "Warm-up done: %u frames in %.3f s\n"};
inline constexpr Entry kProgress{
    "progress", kInfo,
    "Progress: frames=%u passed=%u failed=%u elapsed_s=%.3f frames_per_s=%.1f "
    "interval_frames=%u interval_p50=%llu interval_p99=%llu interval_max=%llu\n"};
// After the last frame of a run whose passing frames write no records.
inline constexpr Entry kLatency{
    "latency", kInfo,
    "Latency: frames=%u min=%llu p50=%llu p90=%llu p95=%llu p99=%llu p999=%llu max=%llu "
    "max_frame=%u mean=%llu\n"};
// "F:US" items, slowest first; "LOWER:COUNT" items, ascending. A long list
// goes on in further records of the same kind.
inline constexpr Entry kSlowestFrames{"slowest_frames", kInfo, "Slowest frames: %s\n"};
inline constexpr Entry kLatencyHistogram{"latency_histogram", kInfo, "Latency histogram: %s\n"};
inline constexpr Entry kFrame{"frame", kInfo, "Frame #%u\n"};
inline constexpr Entry kLoadedInput{"loaded_input", kInfo,
                                    "load input tensor %d from %s (%u/%u)\n"};
inline constexpr Entry kInputTooShort{"input_too_short", kErr,
                                      "input file %s len 0x%x < input tensor %u size 0x%x\n"};
inline constexpr Entry kFinishJobSuccess{"finish_job_success", kInfo, "kra_finish_job success\n"};
inline constexpr Entry kGotOutput{"got_output", kInfo, "get output tensor %u success (%u/%u)\n"};
inline constexpr Entry kSavedOutput{"saved_output", kInfo, "Saved output tensor %u to %s\n"};
inline constexpr Entry kDumpFailed{"dump_failed", kErr, "Failed to dump file %s\n"};
inline constexpr Entry kDumpSameFile{"dump_same_file", kErr,
                                     "dump file %s is the same file as %s\n"};
// The outputs of a failed frame kept under their own names.
inline constexpr Entry kKeptOutput{"kept_output", kInfo,
                                   "Kept output tensor %u of failed frame %u as %s (golden %s)\n"};
// With --dataset: the sample a frame runs, right after its "Frame #".
inline constexpr Entry kSample{"sample", kInfo, "Sample %u: %s\n"};
// With --max-errors above 0: the progress record with the runtime errors.
inline constexpr Entry kProgressWithErrors{
    "progress_with_errors", kInfo,
    "Progress: frames=%u passed=%u failed=%u elapsed_s=%.3f frames_per_s=%.1f "
    "interval_frames=%u interval_p50=%llu interval_p99=%llu interval_max=%llu runtime_errors=%u\n"};
inline constexpr Entry kOutputBufferFailed{"output_buffer_failed", kErr,
                                           "output buffer allocation failed: %u bytes\n"};
inline constexpr Entry kSecondRoundStart{
    "second_round_start", kInfo, "usleep for 100000, and now 2th round dump and check start\n"};
inline constexpr Entry kSecondRoundFailed{"second_round_failed", kInfo,
                                          "ERROR check result twice, BREAK loop now!!!\n"};

// A runtime call that has not returned in time (--call-timeout, or a stop
// request's deadline): its name, as kHungCalls gives it, and the limit.
inline constexpr Entry kCallHung{"call_hung", kErr, "%s did not return within %.3f s\n"};
inline constexpr Entry kCallWatchFailed{"call_watch_failed", kErr,
                                        "call watch: cannot start (errno = %d)\n"};
// A dump whose write failed, cut to the bytes written.
inline constexpr Entry kDumpCut{"dump_cut", kErr, "bin file %s cut to the 0x%x bytes written\n"};

// --- Output checks ----------------------------------------------------------
inline constexpr Entry kOutputDifference{"output_difference", kErr,
                                         "is_output_correct: error happen at (%d/%d) \n"};
inline constexpr Entry kCheckPass{"check_pass", kCrit, "Test Result Check PASS! (%u/%lu)\n"};
inline constexpr Entry kCheckFailed{"check_failed", kErr, "Test Result Check FAILED! (%u/%lu)\n"};
inline constexpr Entry kOutputCountMismatch{
    "output_count_mismatch", kErr, "output data count (%lu) != benchmark tensor count (%lu)!\n"};
inline constexpr Entry kGoldenTooShort{"golden_too_short", kErr,
                                       "gt file length (0x%x) < output tensor size!\n"};
inline constexpr Entry kTooFewGoldens{"too_few_goldens", kErr,
                                      "gt file count (%lu) < output tensor count (%lu)!\n"};
// With --match: each output's check before frame 0, and a tolerant check that failed.
inline constexpr Entry kOutputCheck{"output_check", kInfo, "Output %u check: %s\n"};
inline constexpr Entry kOutsideTolerance{"outside_tolerance", kErr,
                                         "output %u: %llu of %llu elements outside atol=%g "
                                         "rtol=%g; worst element %llu: %g against %g\n"};
// The dataset and tolerance options' refusals.
inline constexpr Entry kRandomOrderInvalid{
    "random_order_invalid", kErr,
    "option --random-order value '%s' is not a whole number from 0 to "
    "18446744073709551615!\n"};
inline constexpr Entry kMatchInvalid{"match_invalid", kErr, "option --match value %s\n"};
inline constexpr Entry kDatasetEmptyName{"dataset_empty_name", kErr,
                                         "option --dataset value is empty!\n"};
inline constexpr Entry kDatasetBudgetTooSmall{
    "dataset_budget_too_small", kErr, "option --dataset-budget value must be at least 1 MiB!\n"};
inline constexpr Entry kDatasetWithInputs{
    "dataset_with_inputs", kErr, "option --dataset replaces -i and -c: give one or the other!\n"};
inline constexpr Entry kRandomOrderWithoutDataset{
    "random_order_without_dataset", kErr,
    "option --random-order orders the samples of a --dataset, and none is given!\n"};
inline constexpr Entry kDatasetLineFault{"dataset_line_fault", kErr, "dataset %s line %u: %s\n"};
inline constexpr Entry kDatasetNoSamples{"dataset_no_samples", kErr, "dataset %s has no samples\n"};
inline constexpr Entry kDatasetOverBudget{
    "dataset_over_budget", kErr,
    "dataset %s is %llu bytes, above the --dataset-budget of %u MiB\n"};
inline constexpr Entry kMatchCountMismatch{
    "match_count_mismatch", kErr, "option --match given %u times, the model has %u outputs!\n"};
inline constexpr Entry kMatchPartialElements{"match_partial_elements", kErr,
                                             "output %u: %u bytes are not whole %s elements\n"};

// --- Files (their formats end without "\n": the last character is dropped) --
inline constexpr Entry kOpenFailed{"open_failed", kErr, "open file failed: %s! (errno = %d)\n"};
inline constexpr Entry kLoadFailed{"load_failed", kErr, "load file failed: %s! (errno = %d)\n"};
inline constexpr Entry kCreateFailed{"create_failed", kErr,
                                     "create bin file %s failed (errno = %d)!"};
inline constexpr Entry kShortWrite{
    "short_write", kErr,
    "write bin file %s failed, need to write 0x%x bytes,             "
    "successfully write 0x%x bytes (errno = %d)!"};

// --- Command line -----------------------------------------------------------
inline constexpr Entry kCommandLineInvalid{"command_line_invalid", kErr,
                                           "invalid command line options/args\n"};
inline constexpr Entry kOptionTooLong{"option_too_long", kErr,
                                      "option -%c value is longer than %u characters!\n"};
inline constexpr Entry kModeNotNumber{
    "mode_not_number", kErr, "option -m value '%s' is not a number (stoi: invalid argument)!\n"};
inline constexpr Entry kModeOutOfRange{
    "mode_out_of_range", kErr, "option -m value '%s' is out of range (stoi: out of range)!\n"};
inline constexpr Entry kDumpsInvalid{"dumps_invalid", kErr,
                                     "option --dumps value '%s' is not every, failed or none!\n"};
inline constexpr Entry kCountInvalid{
    "count_invalid", kErr, "option --%s value '%s' is not a whole number from 0 to 4294967295!\n"};
inline constexpr Entry kSecondsInvalid{
    "seconds_invalid", kErr, "option --%s value '%s' is not a number of seconds above 0!\n"};
inline constexpr Entry kDumpDirEmpty{"dump_dir_empty", kErr, "option -d value is empty!\n"};
inline constexpr Entry kModelEmpty{"model_empty", kErr, "bin_file_name is empty!\n"};
inline constexpr Entry kInputsEmpty{"inputs_empty", kErr, "inputs_file_name is empty!\n"};
inline constexpr Entry kNullPointer{"null_pointer", kErr, "invalid null pointer!\n"};

// --- The closing summary: kCrit when the run passed, kErr when it failed ----
// Its text is kSummaryFields in order, "name=value" apart by spaces.
inline constexpr Entry kSummary{"summary", kCrit, "Summary: %s\n"};
inline constexpr int kSummaryFailedLevel = kErr;

// Every record kra_test writes.
inline constexpr const Entry* kAll[] = {
    &kInitContextSuccess,
    &kDriverVersions,
    &kLoadGraphSuccess,
    &kLoadGraphFailed,
    &kBuildVersion,
    &kCreateJobSuccess,
    &kInputCountMismatch,
    &kFrameCount,
    &kCleanJobSuccess,
    &kUnloadGraphSuccess,
    &kDeinitCtxSuccess,
    &kFailedCall,
    &kWarmupStart,
    &kWarmupDone,
    &kProgress,
    &kFrame,
    &kLatency,
    &kSlowestFrames,
    &kLatencyHistogram,
    &kLoadedInput,
    &kInputTooShort,
    &kFinishJobSuccess,
    &kGotOutput,
    &kSavedOutput,
    &kDumpFailed,
    &kDumpSameFile,
    &kKeptOutput,
    &kOutputBufferFailed,
    &kSecondRoundStart,
    &kSecondRoundFailed,
    &kOutputDifference,
    &kCheckPass,
    &kCheckFailed,
    &kOutputCountMismatch,
    &kGoldenTooShort,
    &kTooFewGoldens,
    &kOpenFailed,
    &kLoadFailed,
    &kCreateFailed,
    &kShortWrite,
    &kCommandLineInvalid,
    &kOptionTooLong,
    &kModeNotNumber,
    &kModeOutOfRange,
    &kDumpsInvalid,
    &kCountInvalid,
    &kSecondsInvalid,
    &kDumpDirEmpty,
    &kModelEmpty,
    &kInputsEmpty,
    &kNullPointer,
    &kSummary,
    &kCallHung,
    &kCallWatchFailed,
    &kDumpCut,
    &kSample,
    &kProgressWithErrors,
    &kOutputCheck,
    &kOutsideTolerance,
    &kRandomOrderInvalid,
    &kMatchInvalid,
    &kDatasetEmptyName,
    &kDatasetBudgetTooSmall,
    &kDatasetWithInputs,
    &kRandomOrderWithoutDataset,
    &kDatasetLineFault,
    &kDatasetNoSamples,
    &kDatasetOverBudget,
    &kMatchCountMismatch,
    &kMatchPartialElements,
};

// Lines kra_test prints outside any record (the directory helper's own).
inline constexpr const char* kDirPathTooLong = "%s: path too long (%lu characters, at most %lu)\n";
inline constexpr const char* kMkdirFailed = "%s: mkdir %s failed\n";

// --- Summary fields ---------------------------------------------------------
enum class FieldKind : uint8_t {
    Text,   // a word
    Count,  // a whole number, or "none" when there is nothing to count
    Fixed,  // a decimal with `decimals` digits after the point
};

struct SummaryField {
    const char* name;
    FieldKind kind;
    int decimals;
};

// In the order kra_test writes them; a new field is appended, never inserted.
inline constexpr SummaryField kSummaryFields[] = {
    {"result", FieldKind::Text, 0},
    {"frames", FieldKind::Count, 0},
    {"planned", FieldKind::Count, 0},
    {"passed", FieldKind::Count, 0},
    {"failed", FieldKind::Count, 0},
    {"second_round_passed", FieldKind::Count, 0},
    {"first_failed_frame", FieldKind::Count, 0},
    {"first_failed_output", FieldKind::Count, 0},
    {"first_failed_byte", FieldKind::Count, 0},
    {"stopped_by", FieldKind::Text, 0},
    {"runtime_errors", FieldKind::Count, 0},
    {"elapsed_s", FieldKind::Fixed, 3},
    {"frames_per_s", FieldKind::Fixed, 1},
    {"infer_us_p50", FieldKind::Count, 0},
    {"infer_us_p99", FieldKind::Count, 0},
    {"infer_us_max", FieldKind::Count, 0},
    {"warmup", FieldKind::Count, 0},
    {"dumps", FieldKind::Text, 0},
    {"records", FieldKind::Text, 0},
    {"kept", FieldKind::Count, 0},
    {"infer_us_min", FieldKind::Count, 0},
    {"infer_us_mean", FieldKind::Count, 0},
    {"infer_us_p90", FieldKind::Count, 0},
    {"infer_us_p999", FieldKind::Count, 0},
    {"infer_us_max_frame", FieldKind::Count, 0},
    {"released", FieldKind::Text, 0},
};
inline constexpr size_t kSummaryFieldCount = sizeof(kSummaryFields) / sizeof(kSummaryFields[0]);

// A field's place in kSummaryFields; kSummaryFieldCount when there is none.
constexpr size_t summary_field(std::string_view name) {
    for (size_t i = 0; i < kSummaryFieldCount; ++i) {
        if (name == kSummaryFields[i].name) {
            return i;
        }
    }
    return kSummaryFieldCount;
}

namespace field {
inline constexpr size_t kResult = summary_field("result");
inline constexpr size_t kFrames = summary_field("frames");
inline constexpr size_t kPlanned = summary_field("planned");
inline constexpr size_t kPassed = summary_field("passed");
inline constexpr size_t kFailed = summary_field("failed");
inline constexpr size_t kSecondRoundPassed = summary_field("second_round_passed");
inline constexpr size_t kFirstFailedFrame = summary_field("first_failed_frame");
inline constexpr size_t kFirstFailedOutput = summary_field("first_failed_output");
inline constexpr size_t kFirstFailedByte = summary_field("first_failed_byte");
inline constexpr size_t kStoppedBy = summary_field("stopped_by");
inline constexpr size_t kRuntimeErrors = summary_field("runtime_errors");
inline constexpr size_t kElapsedS = summary_field("elapsed_s");
inline constexpr size_t kFramesPerS = summary_field("frames_per_s");
inline constexpr size_t kInferUsP50 = summary_field("infer_us_p50");
inline constexpr size_t kInferUsP99 = summary_field("infer_us_p99");
inline constexpr size_t kInferUsMax = summary_field("infer_us_max");
inline constexpr size_t kWarmup = summary_field("warmup");
inline constexpr size_t kDumps = summary_field("dumps");
inline constexpr size_t kRecords = summary_field("records");
inline constexpr size_t kKept = summary_field("kept");
inline constexpr size_t kInferUsMin = summary_field("infer_us_min");
inline constexpr size_t kInferUsMean = summary_field("infer_us_mean");
inline constexpr size_t kInferUsP90 = summary_field("infer_us_p90");
inline constexpr size_t kInferUsP999 = summary_field("infer_us_p999");
inline constexpr size_t kInferUsMaxFrame = summary_field("infer_us_max_frame");
inline constexpr size_t kReleased = summary_field("released");
}  // namespace field

// Words of the summary's text fields.
inline constexpr const char* kPass = "PASS";
inline constexpr const char* kFail = "FAIL";
inline constexpr const char* kNone = "none";
inline constexpr const char* kRecordsQuiet = "quiet";
inline constexpr const char* kRecordsAll = "all";
// released: no when the run was ended behind a hung call, without the release.
inline constexpr const char* kReleasedYes = "yes";
inline constexpr const char* kReleasedNo = "no";

// --- What stopped a run (the summary's stopped_by) --------------------------
// Besides these: the name of a runtime call that ends the run (kRuntimeCalls)
// and the name of a stop signal.
struct StopCause {
    const char* name;
    const Entry* record;  // the Err record that shows it; null: none
};
inline constexpr StopCause kStopCommandLine{"command_line", &kCommandLineInvalid};
inline constexpr StopCause kStopInputFile{"input_file", &kInputTooShort};
inline constexpr StopCause kStopOutputBuffer{"output_buffer", &kOutputBufferFailed};
inline constexpr StopCause kStopDumpFile{"dump_file", &kDumpFailed};
inline constexpr StopCause kStopDumpSameFile{"dump_same_file", &kDumpSameFile};
inline constexpr StopCause kStopSecondRound{"second_round", nullptr};
inline constexpr StopCause kStopCallWatch{"call_watch", &kCallWatchFailed};
inline constexpr StopCause kStopMatch{"match", &kMatchCountMismatch};
inline constexpr StopCause kStopDataset{"dataset", &kDatasetLineFault};
inline constexpr const StopCause* kStopCauses[] = {
    &kStopCommandLine, &kStopInputFile, &kStopOutputBuffer, &kStopDumpFile, &kStopDumpSameFile,
    &kStopSecondRound, &kStopCallWatch, &kStopMatch,        &kStopDataset};
inline constexpr const char* kStopSigint = "SIGINT";
inline constexpr const char* kStopSigterm = "SIGTERM";
inline constexpr const char* kStopSighup = "SIGHUP";
inline constexpr const char* kStopSigpipe = "SIGPIPE";
inline constexpr const char* kStopSignals[] = {kStopSigint, kStopSigterm, kStopSighup,
                                               kStopSigpipe};
// A signal other than those (never expected).
inline constexpr const char* kStopOtherSignal = "signal";

// --- Runtime calls, by the name their failure record starts with ------------
struct RuntimeCall {
    const char* name;
    bool ends_run;  // its failure stops the run
};
inline constexpr RuntimeCall kInitContext{"kra_init_context", true};
inline constexpr RuntimeCall kIoctl{"kra_ioctl", true};
inline constexpr RuntimeCall kLoadGraph{"kra_load_graph_helper", true};
inline constexpr RuntimeCall kGetTensorCount{"kra_get_tensor_count", true};
inline constexpr RuntimeCall kGetTensorDescriptor{"kra_get_tensor_descriptor", true};
inline constexpr RuntimeCall kCreateJob{"kra_create_job", true};
inline constexpr RuntimeCall kLoadTensor{"kra_load_tensor", true};
inline constexpr RuntimeCall kFinishJob{"kra_finish_job", true};
inline constexpr RuntimeCall kGetTensor{"kra_get_tensor", true};
inline constexpr RuntimeCall kConfigJob{"kra_config_job", false};
inline constexpr RuntimeCall kCleanJob{"kra_clean_job", false};
inline constexpr RuntimeCall kUnloadGraph{"kra_unload_graph", false};
// Its failure fails the run but stops nothing: the run is over.
inline constexpr RuntimeCall kDeinitCtx{"kra_deinit_ctx", false};
inline constexpr const RuntimeCall* kRuntimeCalls[] = {
    &kInitContext, &kIoctl,       &kLoadGraph, &kGetTensorCount, &kGetTensorDescriptor,
    &kCreateJob,   &kLoadTensor,  &kFinishJob, &kGetTensor,      &kConfigJob,
    &kCleanJob,    &kUnloadGraph, &kDeinitCtx};

// --- Runtime calls that did not return (kCallHung, and then stopped_by) -----
// The library's own function names: a hang is told apart from a failure.
inline constexpr const char* kHungCalls[] = {"kra_init_context",
                                             "kra_ioctl",
                                             "kra_load_graph",
                                             "kra_get_tensor_count",
                                             "kra_get_tensor_descriptor",
                                             "kra_create_job",
                                             "kra_config_job",
                                             "kra_load_tensor",
                                             "kra_job_infer_sync",
                                             "kra_get_tensor",
                                             "kra_get_error_message",
                                             "kra_clean_job",
                                             "kra_unload_graph",
                                             "kra_deinit_context"};

}  // namespace kra_records

#endif  // KRA_RECORDS_CATALOGUE_H
