// What the updater can take from a patch: the names its System Migration
// copy lists and the values of the patch's VERSION, with the room each has.
// The updater reads with these, and the patch maker checks its input
// against them, so that both stay the same.
#ifndef UPDT_INTERNAL_PATCH_LIMITS_H
#define UPDT_INTERNAL_PATCH_LIMITS_H

#include "yarv_fs.h"

namespace updt {

// The copy's list of patch files: this many names, each in a slot of
// SYSTEM_PATCH_NAME_SIZE bytes with its NUL.
constexpr int kPatchFileSlots = 32;

// Fields of the version readers, NUL included.
constexpr int kUniqueField = 129;
constexpr int kOsNameField = 9;
constexpr int kMajorField = 5;
constexpr int kMinorField = 5;
constexpr int kPhaseField = 17;
constexpr int kProductField = 33;
constexpr int kBuildField = 9;
constexpr int kSizeField = 128;

enum class VersionValue { Text, Int32, Int64 };

struct VersionKey {
    const char *szKey;
    int cbField;
    VersionValue kind;
    bool fRequired;
};

// The patch's VERSION, in the order the reader takes the keys.
constexpr VersionKey kPatchVersionKeys[] = {
    {"unique", kUniqueField, VersionValue::Text, true},
    {"majorversion", kMajorField, VersionValue::Int32, true},
    {"minorversion", kMinorField, VersionValue::Int32, true},
    {"buildphase", kPhaseField, VersionValue::Int32, true},
    {"productversion", kProductField, VersionValue::Text, false},
    {"buildnumber", kBuildField, VersionValue::Int32, true},
    {"extractsize", kSizeField, VersionValue::Int64, true},
    {"packageextractsize", kSizeField, VersionValue::Int64, true},
    {"indexdbextractsize", kSizeField, VersionValue::Int64, true},
    {"yarvhdpackimgextractsize", kSizeField, VersionValue::Int64, true},
};

} // namespace updt

#endif
