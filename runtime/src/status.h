// Status values the stand-in returns. They are the stand-in's own; the board's
// library has its own values, so the test bench must not hard-code these.
#ifndef KRA_STANDIN_STATUS_H
#define KRA_STANDIN_STATUS_H

#include <cstdint>

namespace kra {

enum Status : uint32_t {
    kOk = 0,
    kNullArgument = 0x1001,
    kInvalidArgument = 0x1002,
    kBadContext = 0x1003,
    kContextReleased = 0x1004,
    kBadGraph = 0x1005,
    kBadJob = 0x1006,
    kBadKind = 0x1007,
    kBadIndex = 0x1008,
    kBadIoctl = 0x1009,
    kGraphBusy = 0x100a,
    kDumpConfig = 0x100b,
    kModelUnreadable = 0x2001,
    kModelMalformed = 0x2002,
    kFaultFile = 0x2003,
    kTimeout = 0x3001,
    kDumpWrite = 0x3002,
    kNoMemory = 0x3003,
    kInternal = 0x3004,
};

// Text for a status when no call has failed with it yet; null if unknown.
inline const char* generic_status_text(uint32_t status) {
    switch (status) {
        case kOk:
            return "success";
        case kNullArgument:
            return "null pointer argument";
        case kInvalidArgument:
            return "invalid argument";
        case kBadContext:
            return "unknown context handle";
        case kContextReleased:
            return "context already released";
        case kBadGraph:
            return "unknown graph id";
        case kBadJob:
            return "unknown job id";
        case kBadKind:
            return "invalid tensor kind";
        case kBadIndex:
            return "tensor index out of range";
        case kBadIoctl:
            return "unsupported ioctl target or command";
        case kGraphBusy:
            return "graph still has jobs";
        case kDumpConfig:
            return "dump options need a dump directory";
        case kModelUnreadable:
            return "cannot read model file";
        case kModelMalformed:
            return "malformed model file";
        case kFaultFile:
            return "cannot use the KRA_STANDIN_FAULTS file";
        case kTimeout:
            return "inference timed out";
        case kDumpWrite:
            return "cannot write a dump file";
        case kNoMemory:
            return "out of memory";
        case kInternal:
            return "internal error in the stand-in";
        default:
            return nullptr;
    }
}

}  // namespace kra

#endif
