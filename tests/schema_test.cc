// Wire and text forms of the schemas, through the generated types and the
// registered descriptors: exact encodings, presence, oneofs, maps, packed
// lists, undefined fields and enum numbers, names in text and JSON, and the
// security requirements that the schemas state.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "baseos/power.pb.h"
#include "common/box.pb.h"
#include "common/media_meta.pb.h"
#include "common/peripheral_device.pb.h"
#include "common/security_context.pb.h"
#include "sdk/security.h"

namespace velkora::testing {
namespace {

namespace pb = google::protobuf;
namespace common = velkora::apis::common;
namespace daemon = velkora::boxservice::daemon;
using pb::util::MessageDifferencer;

// "08 01" for the two bytes 0x08 0x01; "" for no bytes.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte of 0x80 or more gives an index of 8 to 15 into
  // kDigits. As a signed char it would be negative, and so would its shifted value. Byte 0xe8
  // gives index 14, then 8, and so "e8".
  for (unsigned char c : bytes) {
    // The space goes before a byte, not after it, so the result has no trailing space. The
    // expected strings in the tables are compared with this output as plain text, so they must
    // have the same form: lower-case digits, two to a byte, one space between bytes.
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Reverses Hex: "08 e7 07" becomes the three bytes 0x08 0xe7 0x07, and "" becomes no bytes. Digits
// must come in pairs, because the index moves on by two after a pair. Spaces between pairs are
// skipped, however many there are. Text that does not start with a hex digit makes std::stoi
// throw, which ends the test that passed it.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // The pair is read in base 16 as 0 to 255, and the cast keeps its bit pattern, so "ff" becomes
    // the byte 0xff. A "00" is appended like other bytes, so the string's length, not a
    // terminator, marks the end of the message.
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The generated pool holds the descriptors of the schemas whose generated code is linked into this
// program. Lookups by name work on the same descriptors that the generated classes return from
// descriptor(), so the two can be compared by pointer.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// An unregistered name throws instead of giving null, so a misspelt name in a table ends its test
// with a message that holds the name. The descriptor belongs to the pool, which lives as long as
// the program, so the reference may be kept.
const pb::Descriptor& MessageType(std::string_view full_name) {
  const pb::Descriptor* type = Pool().FindMessageTypeByName(std::string(full_name));
  if (type == nullptr) throw std::runtime_error("no registered message " + std::string(full_name));
  return *type;
}

// Takes the field name as the schema spells it, case included: "exifData", not the lower-case
// exifdata of the C++ accessors. The message name is looked up first, so a wrong one is reported
// as a missing message and not as a missing field.
const pb::FieldDescriptor& Field(std::string_view message, std::string_view field) {
  const pb::FieldDescriptor* fd = MessageType(message).FindFieldByName(std::string(field));
  if (fd == nullptr) throw std::runtime_error("no field " + std::string(field) + " in " + std::string(message));
  return *fd;
}

// A new, empty message of the generated type registered under full_name.
std::unique_ptr<pb::Message> New(std::string_view full_name) {
  // The generated factory serves types of the generated pool, which is where MessageType looks
  // them up. Because the descriptors match, those returned by Field can be used with the new
  // message's reflection. New() allocates without an arena, so the caller owns the object and
  // unique_ptr frees it.
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(&MessageType(full_name))->New());
}

// A message of the named type built from its text form.
std::unique_ptr<pb::Message> FromText(std::string_view full_name, std::string_view text) {
  // Text is trusted to be well formed by the tables, so a parse failure throws and does not return
  // null as FromWire does. The parser knows field and enum names by their schema spelling, which
  // makes each parsed row a check of those names too. An empty text gives an empty message.
  auto message = New(full_name);
  if (!pb::TextFormat::ParseFromString(std::string(text), message.get())) {
    throw std::runtime_error("bad text form for " + std::string(full_name) + ": " + std::string(text));
  }
  return message;
}

// A message of the named type decoded from hex bytes; null if decoding fails.
std::unique_ptr<pb::Message> FromWire(std::string_view full_name, std::string_view hex) {
  // Null is an expected result here: the UTF-8 test relies on it for invalid strings, and the
  // other tests assert against it. A wrong type name is a different case and still throws, from
  // New.
  auto message = New(full_name);
  if (!message->ParseFromString(Unhex(hex))) return nullptr;
  return message;
}

// The order in which map entries are serialized is not fixed, so exact comparisons with this
// result are made on messages with at most one map entry. The test with two entries compares
// decoded messages instead.
std::string Wire(const pb::Message& message) { return Hex(message.SerializeAsString()); }

// Gives one line with fields in number order and strings in double quotes. Undefined fields would
// be printed too, under their numbers, so tests that want the defined fields alone clear the
// undefined ones first.
std::string Text(const pb::Message& message) { return message.ShortDebugString(); }

// A message given by its text form encodes to exactly `hex`, and those bytes
// decode to an equal message (presence included).
struct Encoding {
  const char* type;
  const char* text;
  // Expected bytes in the form that Hex prints. "" stands for a message that encodes to nothing.
  const char* hex;
};

// Runs both directions for a row. The text is parsed and encoded, then the row's own hex is
// decoded and compared with the parsed message. Decoding starts from the table and not from the
// bytes just produced, so an error in encoding cannot hide one in decoding.
void ExpectEncodings(const std::vector<Encoding>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    auto built = FromText(c.type, c.text);
    EXPECT_EQ(Wire(*built), c.hex);
    auto decoded = FromWire(c.type, c.hex);
    // Protects the dereference below. A fatal assertion leaves this helper alone: the remaining
    // rows are skipped, but the calling test goes on after the call.
    ASSERT_NE(decoded, nullptr);
    // Equality covers presence, so an optional field set to its default differs from one left
    // unset, though both read back as the same value.
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *built)) << Text(*decoded) << " vs " << Text(*built);
  }
}

// ---------------------------------------------------------------------------
// Box service schema

// The power-off request is the one the command sends; the base-OS power
// daemon's namesake encodes the same actions to the same bytes.
TEST(BoxSchema, ShutdownActionsEncodeAlikeInBothNamesakes) {
  // Poweroff is the enum value 0 and the field has no presence, so the request is zero bytes long.
  // For the others, 08 is the key of field 1 as a varint (1 << 3 | 0), followed by the action's
  // number, 1 or 2.
  const struct {
    common::ShutdownRequest::Action action;
    const char* hex;
  } cases[] = {
      {common::ShutdownRequest::Poweroff, ""},
      {common::ShutdownRequest::Reboot, "08 01"},
      {common::ShutdownRequest::SoftReboot, "08 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(common::ShutdownRequest::Action_Name(c.action));
    common::ShutdownRequest request;
    request.set_action(c.action);
    EXPECT_EQ(Wire(request), c.hex);

    // The twin is filled from the table's bytes, not from `request`, so its reading of the numbers
    // is checked on its own.
    daemon::ShutdownRequest twin;
    ASSERT_TRUE(twin.ParseFromString(Unhex(c.hex)));
    // The two Action enums are distinct C++ types, so the comparison goes through int. Equal
    // numbers alone would not show that they mean the same, which is why the names are compared
    // next.
    EXPECT_EQ(static_cast<int>(twin.action()), static_cast<int>(c.action));
    EXPECT_EQ(daemon::ShutdownRequest::Action_Name(twin.action()),
              common::ShutdownRequest::Action_Name(c.action));
    EXPECT_EQ(Wire(twin), c.hex);

    // Closes the loop: bytes written by the twin are read back as the box service's type and must
    // give the action started with.
    common::ShutdownRequest back;
    ASSERT_TRUE(back.ParseFromString(twin.SerializeAsString()));
    EXPECT_EQ(back.action(), c.action);
  }
  // Shows that the loop compared two registered types and not one type with itself.
  EXPECT_NE(common::ShutdownRequest::descriptor(), daemon::ShutdownRequest::descriptor());
}

// A peer's fields 5, 6 and 8 (reserved numbers) are kept as undefined data and
// sent on after the defined fields.
TEST(BoxSchema, ReservedBoxInfoFieldsAreKeptAndSentOn) {
  // udid "u" (1), #5 = 7, #6 = "x", power_led (7), #8 = 1, cpu_name "c" (9)
  const std::string in = Unhex("0a 01 75 28 07 32 01 78 38 01 40 01 4a 01 63");
  // Undefined fields stand between defined ones in the input: 28 is the key of #5 as a varint (5
  // << 3), 32 that of #6 with a length (6 << 3 | 2) and 40 that of #8 (8 << 3). Parsing must step
  // over them and still reach cpu_name at the end.
  common::BoxInfo info;
  ASSERT_TRUE(info.ParseFromString(in));
  EXPECT_EQ(info.udid(), "u");
  EXPECT_TRUE(info.power_led());
  EXPECT_EQ(info.cpu_name(), "c");
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 3);
  // Output is not the input: fields 1, 7 and 9 come first as 0a, 38 and 4a, then the undefined 28,
  // 32 and 40 in the order of their arrival. A relay that compared raw bytes before and after
  // would see a difference although no data is lost.
  EXPECT_EQ(Wire(info), "0a 01 75 38 01 4a 01 63 28 07 32 01 78 40 01");

  // A number that is merely unused would also have no field, so the reservation is checked
  // separately. Being reserved makes the schema compiler reject a new field under that number,
  // which would otherwise take in the old data that peers still send.
  for (int number : {5, 6, 8}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(common::BoxInfo::descriptor()->FindFieldByNumber(number), nullptr);
    EXPECT_TRUE(common::BoxInfo::descriptor()->IsReservedNumber(number));
  }
}

// `encrypted` is declared second but numbered 11: written after field 10.
TEST(BoxSchema, DiskInfoWritesHealthReasonBeforeEncrypted) {
  // Field 11 is set before field 10 to show that neither the order of the setters nor the order of
  // declaration decides the output. 52 is the key of field 10 (10 << 3 | 2), 04 the length of
  // "worn", and 58 the key of field 11 (11 << 3).
  common::DiskInfo disk;
  disk.set_encrypted(true);
  disk.set_health_reason("worn");
  EXPECT_EQ(Wire(disk), "52 04 77 6f 72 6e 58 01");
  // field(i) counts from 0 in declaration order, so index 1 is the second field declared. It is
  // unrelated to the field number, 11.
  EXPECT_EQ(common::DiskInfo::descriptor()->field(1)->name(), "encrypted");

  common::DisksInfo disks;
  *disks.add_disks() = disk;
  // The second disk has just a slot, which shows that elements of the list stay separate and in
  // order: the reason set on the first must not turn up in the second.
  disks.add_disks()->set_slot(2);
  common::DisksInfo back;
  ASSERT_TRUE(back.ParseFromString(disks.SerializeAsString()));
  ASSERT_EQ(back.disks_size(), 2);
  EXPECT_EQ(back.disks(0).health_reason(), "worn");
  EXPECT_EQ(back.disks(1).slot(), 2);
}

// ---------------------------------------------------------------------------
// Fields at their defaults

// Fields without presence that hold their default, the enum value numbered 0
// included, are not written; zero bytes read back as those defaults. The
// table names each zero value as the schema has it.
TEST(SchemaDefaults, DefaultValuesAreNotWritten) {
  // A row with a field name checks two things: the name exists, since the text would not parse
  // otherwise, and the value named is the one numbered 0, since another number would be written as
  // bytes. If an enum were renumbered so that BOOT_OPTION_NONE became 1, its row would give "08
  // 01" and fail. Rows with an empty text check the empty message alone.
  ExpectEncodings({
      {"velkora.apis.common.ShutdownRequest", "action: Poweroff", ""},
      {"velkora.apis.common.ChangeDataDisksPasswordResponse", "ok: false", ""},
      {"velkora.apis.common.DisksInfo", "", ""},
      {"velkora.apis.common.BootOption", "type: BOOT_OPTION_NONE", ""},
      {"velkora.apis.common.HasPermissionRequest", "perm: USER_DOCUMENT", ""},
      {"velkora.apis.common.PermissionDesc", "reason: ''", ""},
      {"velkora.apis.common.PermissionStatus", "", ""},
      {"velkora.apis.common.ListUIDsRequest", "", ""},
      {"velkora.apis.common.CreateUserRequest", "role: ROLE_NORMAL", ""},
      {"velkora.apis.common.ChangeRoleReqeust", "role: ROLE_NORMAL", ""},
      {"velkora.apis.common.EndDevice", "is_online: false name: ''", ""},
      {"velkora.apis.common.MountRemoteDiskRequest", "fstype: SAMBA", ""},
      {"velkora.apis.common.MountRemoteDiskResp", "status: SUCCESS", ""},
      {"velkora.apis.common.FileLocation", "location_type: Url", ""},
      {"velkora.apis.common.Msg", "message_type: NORMAL id: 0", ""},
      {"velkora.apis.common.HandleNoTrustDeviceUserRequest", "answer: Accept", ""},
      {"velkora.apis.common.ServiceInfo", "service_type: GRPC transport_type: TCP", ""},
      {"velkora.apis.common.RegisterReply", "is_ok: false", ""},
      {"velkora.apis.common.OpenRequest", "intent_action: UN_KNOWN", ""},
      {"velkora.apis.common.CheckWalkDirRequest", "diffInfo: ''", ""},
      {"velkora.apis.common.BuildApkRequest", "app_icon: ''", ""},
      {"velkora.apis.common.SessionInfo", "uid: ''", ""},
      {"velkora.apis.common.GetUserMediaMetaResponse", "width: 0", ""},
      {"velkora.apis.sys.GetActionURLRequest", "action: Open", ""},
      {"velkora.apis.sys.AppInfo", "status: NotInstalled instance_status: Status_Error", ""},
      {"velkora.apis.sys.QueryAppStorageUsageRequest", "need_pkg: false", ""},
      {"velkora.apis.sys.BtrfsSubvolCreateRequest", "force: false", ""},
      {"velkora.apis.sys.DirMonitorFindNewRequest", "token: ''", ""},
      {"velkora.apis.sys.IngressAppLastAccessTimeResponse", "UnixTime: 0", ""},
      {"velkora.apis.sys.StatusResponse", "ready: false", ""},
      {"velkora.apis.sys.VersionInfo", "version: ''", ""},
      {"velkora.apis.sys.WifiConnectReply", "result: WifiConnectResultSuccess", ""},
      {"velkora.apis.sys.WifiConfigInfo", "key_mgmt: KeyMgmtNone", ""},
      {"velkora.apis.sys.NetworkDeviceStatusInfo", "WiredDevice: NetworkDeviceStatusUnavailable", ""},
      {"velkora.apis.sys.ButtonEventQueue.ButtonEvent", "kind: BUTTON_DOWN", ""},
      {"velkora.apis.sys.DeveloperOptions", "DebugSshd: false DisableUPnP: false", ""},
      {"velkora.apis.localdevice.SendKeyboardEventRequest", "code: KEY_HOME state: PRESS", ""},
      {"velkora.apis.localdevice.OpenFileSeletorRequest", "type: Dir", ""},
      {"velkora.apis.localdevice.OpenAppMethodReply", "support: All", ""},
      {"velkora.apis.localdevice.PermissionRequest", "permission: CLIPBOARD", ""},
      {"velkora.apis.localdevice.NetworkInformation", "ctype: Unknown IsOnline: false", ""},
      {"velkora.apis.localdevice.ListAssetStatsRequest",
       "is_filter_video: false sort_by: ASSETS_CREATE_DATE_DESC", ""},
      {"velkora.apis.localdevice.SyncDir", "status: Ready", ""},
      {"velkora.apis.localdevice.GetContactsCountRequest", "", ""},
      {"velkora.apis.sys.FarproxyRequest", "location_type: Unkonwn target: ''", ""},
      {"velkora.apis.sys.ChangeTrustEndDeviceRequest", "action: Add", ""},
      {"velkora.boxservice.daemon.DriverSetFanRequest", "fan_mode: manual fan_period: 0", ""},
      {"velkora.boxservice.daemon.BootOption", "type: BOOT_OPTION_NONE", ""},
      {"velkora.boxservice.daemon.OSUpgraderInfo", "state: IDLE", ""},
  });
}

// Numbers whose encoding depends on the declared field type: int32 and int64
// are sign-extended to ten-byte varints, uint64 above 2^63 stays unsigned,
// floats are four fixed bytes and only +0.0 counts as the default.
TEST(SchemaDefaults, NumbersEncodeByTheirDeclaredType) {
  // A -1 is sent as 64 one-bits, seven to a byte: nine bytes of ff carry 63 of them and a last 01
  // carries the top one. The value 9223372036854775809 is 2^63 + 1, so its lowest group gives 81,
  // eight empty groups give 80, and the last byte 01 is bit 63. The float 1 is 0x3f800000, sent
  // low byte first as 00 00 80 3f. In -0.0 the sign bit alone is set, which gives 00 00 00 80.
  const std::vector<Encoding> cases = {
      {"velkora.apis.common.MessageActionRequest", "id: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
      {"velkora.apis.sys.AccessPointInfo", "signal: -1", "18 ff ff ff ff ff ff ff ff ff 01"},
      {"velkora.apis.sys.AccessPointInfo", "frequency: 1", "48 01"},
      {"velkora.apis.sys.IngressAppLastAccessTimeResponse", "UnixTime: -1",
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"velkora.apis.localdevice.GetClientInfoResponse", "clientCode: -1",
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {"velkora.apis.sys.BtrfsSubvolInfoResponse", "gen: 9223372036854775809",
       "10 81 80 80 80 80 80 80 80 80 01"},
      {"velkora.apis.common.FileProgress", "speed: 1", "2d 00 00 80 3f"},
      {"velkora.apis.common.FileProgress", "speed: 0", ""},
      {"velkora.apis.localdevice.SendMouseWheelRequest", "delta: -0.0", "15 00 00 00 80"},
      {"velkora.apis.localdevice.SendMouseWheelRequest", "delta: 0.0", ""},
      {"velkora.apis.sys.WifiConnectTempInfo", "duration: 1", "28 01"},
      {"velkora.apis.localdevice.SetInputTextRequest", "text: 'abc'", "12 03 61 62 63"},
      {"velkora.boxservice.daemon.BootOption", "type: BOOT_OPTION_BACKUP_RESTORE", "08 04"},
      {"velkora.boxservice.daemon.DriverStatus", "fan_mode: smart_fan", "10 04"},
  };
  ExpectEncodings(cases);
}

// Bytes fields carry any bytes; string fields must hold UTF-8, so invalid
// UTF-8 in one of them fails to decode.
TEST(SchemaDefaults, OnlyBytesFieldsAcceptInvalidUtf8) {
  // Strings and bytes have the same wire type, so a key and length alone do not tell them apart.
  // The difference shows when the content is checked, and each row states which side its field is
  // on.
  const struct {
    const char* type;
    // Must stay between 1 and 15, because the test builds the key as one byte. Number 16 would
    // give 16 << 3 | 2 = 0x82, whose high bit says that another key byte follows.
    int number;
    // True for a bytes field, and so also the expected outcome: decoding succeeds exactly when
    // this is true.
    bool bytes;
  } cases[] = {
      {"velkora.apis.sys.DirMonitorFindNewRequest", 1, false},
      {"velkora.apis.sys.DirMonitorFindNewRequest", 2, true},
      {"velkora.apis.sys.DirMonitorFindNewResponse", 1, false},
      {"velkora.apis.sys.DirMonitorFindNewResponse", 2, true},
      {"velkora.apis.localdevice.ReadClipRequest", 1, false},
      {"velkora.apis.localdevice.ReadClipResponse", 1, true},
      {"velkora.apis.localdevice.InputContentReply", 1, false},
      {"velkora.apis.localdevice.RequestAuthTokenRequest", 1, true},
      {"velkora.apis.localdevice.RequestAuthTokenRequest", 2, true},
      {"velkora.apis.localdevice.RequestAuthTokenRequest", 3, true},
      {"velkora.apis.common.BuildApkRequest", 1, false},
      {"velkora.apis.common.BuildApkRequest", 3, true},
      {"velkora.apis.common.CheckWalkDirRequest", 1, true},
      {"velkora.apis.sys.Event", 4, false},
      {"velkora.apis.sys.VersionInfo", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " #" + std::to_string(c.number));
    // length-delimited field: ff 00 fe (not UTF-8, with a zero byte inside)
    std::string wire = Hex(std::string(1, static_cast<char>(c.number << 3 | 2))) + " 03 ff 00 fe";
    // For field 2 the key is 2 << 3 | 2 = 0x12, so the message is "12 03 ff 00 fe". The framing is
    // valid in every row, which leaves the content as the one reason for a failure.
    auto decoded = FromWire(c.type, wire);
    EXPECT_EQ(decoded != nullptr, c.bytes);
    // Null is the right result for string fields, so there is nothing more to compare for them.
    // For bytes fields the value must come out whole, past the zero byte in its middle.
    if (decoded != nullptr) {
      EXPECT_EQ(Wire(*decoded), wire);
    }
  }
}

// ---------------------------------------------------------------------------
// Enum numbers that the schema does not list

// Such a number is a valid value: kept, sent on unchanged, printed as its
// decimal number; the enum has no name for it.
TEST(SchemaEnums, UnlistedNumbersSurviveAndPrintAsNumbers) {
  // Numbers above 127 take two bytes: e7 07 is 0x67 + (7 << 7) = 103 + 896 = 999. The one repeated
  // field, PermissionDesc.permissions, has its number in a packed run: key 12, length 01, then 05.
  const struct {
    const char* type;
    const char* field;
    const char* hex;
    int number;
  } cases[] = {
      {"velkora.apis.common.ShutdownRequest", "action", "08 03", 3},
      {"velkora.apis.common.ShutdownRequest", "action", "08 e7 07", 999},
      {"velkora.apis.common.HasPermissionRequest", "perm", "08 05", 5},
      {"velkora.apis.common.PermissionDesc", "permissions", "12 01 05", 5},
      {"velkora.apis.common.UserInfo", "role", "20 02", 2},
      {"velkora.apis.common.MountRemoteDiskResp", "status", "08 06", 6},
      {"velkora.apis.common.FileLocation", "location_type", "08 01", 1},
      {"velkora.apis.common.QueueMessageResp", "action", "18 01", 1},
      {"velkora.apis.common.Msg", "message_type", "10 08", 8},
      {"velkora.apis.sys.AppInfo", "status", "10 06", 6},
      {"velkora.apis.sys.ButtonStream", "Event", "08 06", 6},
      {"velkora.apis.localdevice.NetworkInformation", "ctype", "08 09", 9},
      {"velkora.apis.localdevice.SyncDir", "status", "10 05", 5},
      {"velkora.boxservice.daemon.DriverStatus", "fan_mode", "10 03", 3},
      // The fault-fix daemon's BOOT_OPTION_BACKUP_RESTORE (4) has no name in
      // the box service's namesake.
      {"velkora.apis.common.BootOption", "type", "08 04", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    const pb::FieldDescriptor& fd = Field(c.type, c.field);
    // enum_type() is null for a field that is not an enum, and the next check goes through it.
    ASSERT_NE(fd.enum_type(), nullptr);
    // A precondition of the row more than a result. If the schema later gives this number a name,
    // the row fails here and needs another unlisted number.
    EXPECT_EQ(fd.enum_type()->FindValueByNumber(c.number), nullptr);

    auto decoded = FromWire(c.type, c.hex);
    ASSERT_NE(decoded, nullptr);
    const pb::Reflection* r = decoded->GetReflection();
    // Reflection has separate getters for singular and repeated fields, and calling the wrong one
    // is a fatal error, so the field decides. Element 0 is enough, as the repeated row holds a
    // single number.
    EXPECT_EQ(fd.is_repeated() ? r->GetRepeatedEnumValue(*decoded, &fd, 0) : r->GetEnumValue(*decoded, &fd),
              c.number);
    EXPECT_EQ(Wire(*decoded), c.hex);
    // The number is printed under the field's name, as in "role: 2". That shows it is held as the
    // field's value and not among the undefined fields, which would be printed under the field
    // number.
    EXPECT_EQ(Text(*decoded), std::string(c.field) + ": " + std::to_string(c.number));
  }
}

// Value names are printed letter for letter as the schemas spell them, in the
// text form and in JSON.
TEST(SchemaEnums, ValueNamesPrintExactly) {
  // The values named here are not the zero ones, because JSON output leaves out fields without
  // presence at their default and would show just "{}". One row gives transport_type before
  // service_type in the text but expects serviceType first: output follows field numbers, not the
  // order of setting.
  const struct {
    const char* type;
    const char* text;
    const char* json;
  } cases[] = {
      {"velkora.apis.common.ServiceInfo", "transport_type: InProcess", R"({"transportType":"InProcess"})"},
      {"velkora.apis.common.ServiceInfo", "transport_type: UnixSocket service_type: HTTP",
       R"({"serviceType":"HTTP","transportType":"UnixSocket"})"},
      {"velkora.apis.common.ShutdownRequest", "action: SoftReboot", R"({"action":"SoftReboot"})"},
      {"velkora.apis.common.HasPermissionRequest", "perm: ACCESS_REMOVEABLE_STOREAGE",
       R"({"perm":"ACCESS_REMOVEABLE_STOREAGE"})"},
      {"velkora.apis.sys.WifiConfigInfo", "key_mgmt: KeyMgmtWPA_PSK", R"({"keyMgmt":"KeyMgmtWPA_PSK"})"},
      {"velkora.boxservice.daemon.DriverSetFanRequest", "fan_mode: smart_fan", R"({"fanMode":"smart_fan"})"},
      {"velkora.apis.sys.FarproxyRequest", "location_type: Remote", R"({"locationType":"Remote"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = FromText(c.type, c.text);
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*message, &json).ok());
    EXPECT_EQ(json, c.json);
    auto from_json = New(c.type);
    // Parses the table's string, so that reading the names is checked apart from printing them.
    ASSERT_TRUE(pb::util::JsonStringToMessage(c.json, from_json.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*from_json, *message));
  }
}

// ---------------------------------------------------------------------------
// Security requirements

struct Requirement {
  const char* method;
  // Compared as a list, so the order must be the schema's. An empty list means that the method
  // asks for no permission.
  std::vector<common::Permission> permissions;
  // ANY_USER is the enum's zero value: MountDisk's requirement encodes without a user class and
  // still reads back as ANY_USER. Rows that ask for a permission therefore state it here although
  // nothing is stored for it.
  common::UserClass user_class;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. In these rows a method asks for either a permission or a user class, not for both
// at once.
const std::vector<Requirement>& AnnotatedMethods() {
  static const std::vector<Requirement> methods = {
      {"velkora.apis.common.EndDeviceService.RemoveEndDevice", {}, common::TARGET_USER},
      {"velkora.apis.common.PeripheralDeviceService.MountDisk", {common::USER_DOCUMENT}, common::ANY_USER},
      {"velkora.apis.common.UserManager.ListUIDs", {}, common::NORMAL_USER},
      {"velkora.apis.common.UserManager.QueryUserInfo", {}, common::NORMAL_USER},
      {"velkora.apis.common.UserManager.UpdateUserInfo", {}, common::TARGET_USER},
      {"velkora.apis.common.UserManager.ChangeRole", {}, common::ADMIN_USER},
      {"velkora.apis.common.UserManager.ResetPassword", {}, common::TARGET_USER},
      {"velkora.apis.common.UserManager.DeleteUser", {}, common::ADMIN_USER},
      {"velkora.apis.common.UserManager.CreateUser", {}, common::ADMIN_USER},
      {"velkora.apis.common.UserManager.ForceResetPassword", {}, common::ADMIN_USER},
      {"velkora.apis.common.UserManager.CheckPassword", {}, common::TARGET_USER},
      {"velkora.apis.sys.PackageManager.Install", {common::INSTALL_PACKAGE}, common::ANY_USER},
      {"velkora.apis.sys.PackageManager.Uninstall", {common::INSTALL_PACKAGE}, common::ANY_USER},
      {"velkora.apis.sys.PackageManager.SetUserPermissions", {}, common::ADMIN_USER},
      {"velkora.apis.sys.PackageManager.GetUserPermissions", {}, common::ADMIN_USER},
      {"velkora.apis.sys.PackageManager.PauseAppDownload", {common::INSTALL_PACKAGE}, common::ANY_USER},
  };
  return methods;
}

// "pkg.Service.Method" -> "/pkg.Service/Method"
std::string MethodPath(std::string_view full_name) {
  // Package names contain dots as well, so the split is at the last one:
  // "velkora.apis.common.UserManager.ListUIDs" becomes
  // "/velkora.apis.common.UserManager/ListUIDs". The name must contain at least one dot, or
  // service and method would both come out as the whole name.
  const auto dot = full_name.rfind('.');
  return "/" + std::string(full_name.substr(0, dot)) + "/" + std::string(full_name.substr(dot + 1));
}

// The generated accessor gives the repeated enum as plain ints, hence the cast. Order and
// duplicates are kept, and a number without a name passes through unchanged.
std::vector<common::Permission> Permissions(const common::SecurityContextRequire& requirement) {
  std::vector<common::Permission> out;
  for (int p : requirement.require_permissions()) out.push_back(static_cast<common::Permission>(p));
  return out;
}

TEST(SecurityRequirements, AnnotatedMethodsStateTheirRequirement) {
  for (const auto& row : AnnotatedMethods()) {
    // A method can be named in two ways, as a dotted full name or as a call path with slashes, and
    // both must lead to the same requirement.
    for (const std::string& name : {std::string(row.method), MethodPath(row.method)}) {
      SCOPED_TRACE(name);
      auto requirement = sdk::MethodRequirement(name);
      // The streamed text is evaluated just when the assertion fails, so error() is not touched
      // while the result holds a value.
      ASSERT_TRUE(requirement.has_value()) << requirement.error().ToString();
      EXPECT_EQ(Permissions(*requirement), row.permissions);
      EXPECT_EQ(requirement->require_user_class(), row.user_class);
      // The two flags are false throughout this table. A method that gets one of them in the
      // schema needs a new column here, not merely a new row.
      EXPECT_FALSE(requirement->require_from_backend());
      EXPECT_FALSE(requirement->disable_behalf_of_uid());
    }
  }
}

// USER_DOCUMENT is the number 0, yet a list holding it is not empty: MountDisk
// requires a permission, unlike a method without the option.
TEST(SecurityRequirements, MountDiskRequiresUserDocumentAlone) {
  auto requirement = sdk::MethodRequirement("velkora.apis.common.PeripheralDeviceService.MountDisk");
  ASSERT_TRUE(requirement.has_value());
  // The size is asserted before element 0 is read, since indexing an empty list is not allowed.
  ASSERT_EQ(requirement->require_permissions_size(), 1);
  EXPECT_EQ(requirement->require_permissions(0), common::USER_DOCUMENT);
  // 0a is field 1 with a length, 01 the length and 00 the permission's number. Packing is what
  // lets the zero be seen: the length is written because the list has an element, whereas a
  // singular enum field holding 0 would have been left out.
  EXPECT_EQ(Wire(*requirement), "0a 01 00");
}

TEST(SecurityRequirements, MethodsWithoutTheOptionRequireNothing) {
  // Both spellings occur in the list. Several names resemble methods that do have a requirement:
  // HPortalSys.CreateUser beside UserManager.CreateUser, and PackageManager.Pause beside
  // PauseAppDownload. A lookup by the last part of the name, or by a prefix of it, would give
  // these the wrong answer.
  for (const char* name : {
           "velkora.apis.common.PermissionManager.Request",
           "velkora.apis.common.PermissionManager.Has",
           "/velkora.apis.common.EndDeviceService/ListEndDevices",
           "velkora.apis.common.BoxService.Shutdown",
           "velkora.apis.common.PeripheralDeviceService.ListFilesystems",
           "velkora.apis.sys.PackageManager.Pause",
           "velkora.apis.common.APIGateway.RegisterService",
           "velkora.apis.localdevice.PermissionManager.RequestPermission",
           "velkora.apis.sys.HPortalSys.CreateUser",
           "velkora.boxservice.daemon.PowerService.Shutdown",
       }) {
    SCOPED_TRACE(name);
    auto requirement = sdk::MethodRequirement(name);
    // A method without the option is a success with an empty message, not an error. Callers can
    // thus tell "requires nothing" from "no such method", which is NOT_FOUND.
    ASSERT_TRUE(requirement.has_value()) << requirement.error().ToString();
    // A size of zero shows in one check that no permission, user class or flag is set, and it
    // would also catch a field added to the message later.
    EXPECT_EQ(requirement->ByteSizeLong(), 0u) << Text(*requirement);
  }
}

TEST(SecurityRequirements, UnknownMethodsAreNotFound) {
  // Covers different ways to miss: a wrong method in a known service, a wrong service in path
  // form, a method looked for in another package's namesake, and no name at all.
  // velkora.apis.common.UserID is registered, but as a message, so finding some descriptor under
  // the name is not enough.
  for (const char* name : {
           "velkora.apis.common.UserManager.NoSuchMethod",
           "/velkora.apis.common.NoSuchService/ListUIDs",
           // The local-device PermissionManager is another service: no Request.
           "velkora.apis.localdevice.PermissionManager.Request",
           "velkora.apis.common.FileHandler.WalkDir",
           "velkora.apis.common.UserID",
           "",
       }) {
    SCOPED_TRACE(name);
    auto requirement = sdk::MethodRequirement(name);
    // Asserted before error() is read, because a result that holds a value has no error to give.
    ASSERT_FALSE(requirement.has_value());
    EXPECT_EQ(requirement.error().code(), sdk::StatusCode::NOT_FOUND);
  }
}

// The option bytes as the registered schema holds them: the key of field
// 70000 (wire type 2) or 70001 (varint), then the value.
TEST(SecurityRequirements, StoredOptionBytes) {
  // The key of field 70000 is 70000 << 3 | 2 = 560002. In groups of seven bits, lowest first, that
  // is 2, 23 and 34, written 82 97 22. The length 02 follows, then 10 01: field 2, the user class,
  // holding 1 for NORMAL_USER. Field 70001 as a varint gives 560008, hence 88 97 22, and its value
  // is 1.
  const pb::MethodDescriptor* list_uids = Pool().FindMethodByName("velkora.apis.common.UserManager.ListUIDs");
  ASSERT_NE(list_uids, nullptr);
  // Compares the whole options message, so another option set on this method or on UserID would
  // add bytes and make the check fail.
  EXPECT_EQ(Wire(list_uids->options()), "82 97 22 02 10 01");
  EXPECT_EQ(Wire(MessageType("velkora.apis.common.UserID").options()), "88 97 22 01");
}

// A reader of requirements takes the list in both forms and yields the same
// list; written, the list is packed.
TEST(SecurityRequirements, RequirementListsReadPackedAndUnpacked) {
  // The unpacked form repeats the key 08 before each number, while the packed form has one key 0a,
  // a length in bytes and then the numbers. The last row mixes them: 08 01 adds permission 1, then
  // the run 0a 02 00 02 adds 0 and 2. The parts are joined in the order of arrival, with no
  // sorting.
  const struct {
    const char* hex;
    std::vector<common::Permission> permissions;
  } cases[] = {
      {"08 00", {common::USER_DOCUMENT}},
      {"0a 01 00", {common::USER_DOCUMENT}},
      {"08 e8 07 08 e9 07", {common::ACCESS_ENDDEVICE, common::ENDDEVICE_CLIPBOARD}},
      {"0a 04 e8 07 e9 07", {common::ACCESS_ENDDEVICE, common::ENDDEVICE_CLIPBOARD}},
      {"08 01 0a 02 00 02", {common::INSTALL_PACKAGE, common::USER_DOCUMENT, common::ACCESS_REMOVEABLE_STOREAGE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    common::SecurityContextRequire requirement;
    ASSERT_TRUE(requirement.ParseFromString(Unhex(c.hex)));
    EXPECT_EQ(Permissions(requirement), c.permissions);
  }
  // The same holds for a list in another message, where it is field 2: key 12, length 4, then 1000
  // as e8 07 and 1001 as e9 07.
  common::PermissionDesc desc;
  desc.add_permissions(common::ACCESS_ENDDEVICE);
  desc.add_permissions(common::ENDDEVICE_CLIPBOARD);
  EXPECT_EQ(Wire(desc), "12 04 e8 07 e9 07");
}

TEST(SecurityRequirements, TargetUidFieldIsOnUserIdAlone) {
  const struct {
    const char* message;
    // The number of the field that holds the target user's id, with 0 for a message without the
    // option. Field numbers start at 1, so 0 cannot be mistaken for a real field.
    std::int32_t field;
  } cases[] = {
      {"velkora.apis.common.UserID", 1},
      {"velkora.apis.common.UserInfo", 0},
      {"velkora.apis.common.RemoveEndDeviceRequest", 0},
      {"velkora.apis.common.UpdateUserInfoRequest", 0},
      {"velkora.apis.sys.UserID", 0},  // the base-OS namesake carries no option
  };
  // UserInfo has a uid field and still gives 0: the answer comes from the option and not from
  // field names. The two UserID types differ for the same reason, so the package is part of the
  // question.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto field = sdk::TargetUidField(c.message);
    ASSERT_TRUE(field.has_value()) << field.error().ToString();
    EXPECT_EQ(*field, c.field);
  }
  // An unregistered message is an error, not a 0. If the two were merged, a misspelt type name
  // would look like a message that has no target user.
  auto unknown = sdk::TargetUidField("velkora.apis.common.NoSuchMessage");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), sdk::StatusCode::NOT_FOUND);
}

TEST(SecurityRequirements, OptionExtensionsAreDeclaredAsGiven) {
  const struct {
    const char* name;
    int number;
    const char* extendee;
    const char* json_name;
  } cases[] = {
      {"velkora.apis.common.scontext", 70000, "google.protobuf.MethodOptions", "scontext"},
      {"velkora.apis.common.target_uid_field", 70001, "google.protobuf.MessageOptions", "targetUidField"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::FieldDescriptor* extension = Pool().FindExtensionByName(c.name);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->number(), c.number);
    // For an extension, containing_type() is the message being extended, here one of the standard
    // option messages, and not the scope in which the extension is declared.
    EXPECT_EQ(extension->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(extension->json_name(), c.json_name);
  }
  // Both options have explicit presence: set where the schema sets them,
  // absent elsewhere.
  EXPECT_TRUE(Pool().FindMethodByName("velkora.apis.common.UserManager.ListUIDs")->options().HasExtension(
      common::scontext));
  // Reading the option where it is absent would give an empty requirement that looks like one set
  // but empty. HasExtension is what tells them apart.
  EXPECT_FALSE(Pool().FindMethodByName("velkora.apis.common.PermissionManager.Has")->options().HasExtension(
      common::scontext));
  EXPECT_TRUE(MessageType("velkora.apis.common.UserID").options().HasExtension(common::target_uid_field));
  EXPECT_FALSE(MessageType("velkora.apis.common.UserInfo").options().HasExtension(common::target_uid_field));
  // Pointer comparison is enough, as both sides come from the generated pool.
  EXPECT_EQ(Pool().FindExtensionByName("velkora.apis.common.scontext")->message_type(),
            common::SecurityContextRequire::descriptor());
  EXPECT_EQ(Pool().FindExtensionByName("velkora.apis.common.target_uid_field")->type(),
            pb::FieldDescriptor::TYPE_INT32);
}

// ---------------------------------------------------------------------------
// Explicit presence

// A field with explicit presence set to its default is still written and reads
// back present; left unset it is not written and reads back absent. A field
// without presence set to its default is not written at all.
TEST(SchemaPresence, OptionalFieldsTellDefaultFromAbsent) {
  // The hex is the key and a default value. "2a 00" is field 5 with length 0, "28 00" is field 5
  // as a varint 0, and "65 00 00 00 00" is field 12 as a fixed 32-bit float (12 << 3 | 5 = 0x65),
  // which takes its four bytes even for 0.
  const struct {
    const char* type;
    const char* field;
    const char* text;  // sets the field to its default
    const char* hex;   // "" when the field has no presence
  } cases[] = {
      {"velkora.apis.common.Filesystem", "uuid", "uuid: ''", "2a 00"},
      {"velkora.apis.common.Filesystem", "mountpoint", "mountpoint: ''", "32 00"},
      {"velkora.apis.common.TaskCreateRequest", "status", "status: Pending", "28 00"},
      {"velkora.apis.common.TaskCreateRequest", "uid", "uid: ''", "3a 00"},
      {"velkora.apis.common.TaskCreateRequest", "uid_src", "uid_src: ''", "42 00"},
      {"velkora.apis.common.TaskQueueID", "uid", "uid: ''", "12 00"},
      {"velkora.apis.common.Task", "size", "size: 0", "38 00"},
      {"velkora.apis.common.TaskQueueQueryReq", "order", "order: ASC", "18 00"},
      {"velkora.apis.common.QueueMessageResp", "error_message", "error_message: ''", "2a 00"},
      {"velkora.apis.common.MiniMessageResp", "error_message", "error_message: ''", "32 00"},
      {"velkora.apis.common.WalkDirRequest", "pattern", "pattern: ''", "12 00"},
      {"velkora.apis.common.WalkDirRequest", "depth", "depth: 0", "20 00"},
      {"velkora.apis.common.CheckWalkDirRequest", "depth", "depth: 0", "18 00"},
      {"velkora.apis.common.CheckWalkDirResponse", "diffInfo", "diffInfo: ''", "12 00"},
      {"velkora.apis.common.WalkDirReply", "diffInfo", "diffInfo: ''", "32 00"},
      {"velkora.apis.common.OpenReply", "url", "url: ''", "0a 00"},
      {"velkora.apis.common.QueryRequest", "path", "path: ''", "12 00"},
      {"velkora.apis.common.QueryRequest", "icon_size", "icon_size: 0", "18 00"},
      {"velkora.apis.sys.InstallRequest", "appid", "appid: ''", "0a 00"},
      {"velkora.apis.sys.AppInfo", "builtin", "builtin: false", "48 00"},
      {"velkora.apis.sys.AppAccessPolicy", "no_limit", "no_limit: false", "08 00"},
      {"velkora.apis.sys.WifiConnectInfo", "key_mgmt", "key_mgmt: KeyMgmtNone", "20 00"},
      {"velkora.apis.sys.WifiConnectInfo", "timeout", "timeout: 0", "28 00"},
      {"velkora.apis.localdevice.ScreenLayer", "custom_playload", "custom_playload: ''", "12 00"},
      {"velkora.apis.localdevice.ListPhotoMetasRequest", "stype", "stype: CREATE_DATE_DESC", "30 00"},
      {"velkora.apis.localdevice.ListPhotoMetasRequest", "page_num", "page_num: 0", "38 00"},
      {"velkora.apis.localdevice.ListPhotoMetasRequest", "is_filter_video", "is_filter_video: false", "48 00"},
      {"velkora.apis.localdevice.PhotoMeta", "latitude", "latitude: 0", "65 00 00 00 00"},
      {"velkora.apis.localdevice.DeviceInfo", "identityProvider", "identityProvider: ''", "2a 00"},
      // without presence
      {"velkora.apis.common.CheckWalkDirRequest", "diffInfo", "diffInfo: ''", ""},
      {"velkora.apis.common.Filesystem", "source", "source: ''", ""},
      {"velkora.apis.sys.WifiConfigInfo", "key_mgmt", "key_mgmt: KeyMgmtNone", ""},
      {"velkora.apis.sys.AppInfo", "multi_instance", "multi_instance: false", ""},
      {"velkora.apis.localdevice.ListAssetStatsRequest", "is_filter_video", "is_filter_video: false", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    const pb::FieldDescriptor& fd = Field(c.type, c.field);
    // Derived from the hex column, so the table needs no separate flag: a default that is written
    // implies presence, and an empty encoding implies none.
    const bool presence = *c.hex != '\0';
    EXPECT_EQ(fd.has_presence(), presence);

    auto set = FromText(c.type, c.text);
    EXPECT_EQ(Wire(*set), c.hex);
    auto decoded = FromWire(c.type, c.hex);
    ASSERT_NE(decoded, nullptr);
    // For a field without presence the decoded bytes are empty and HasField means "differs from
    // the default", so false is expected there. With presence, the zero value on the wire must
    // count as set.
    EXPECT_EQ(decoded->GetReflection()->HasField(*decoded, &fd), presence);
    auto empty = FromWire(c.type, "");
    ASSERT_NE(empty, nullptr);
    // Holds for both kinds: with nothing on the wire, the field is absent.
    EXPECT_FALSE(empty->GetReflection()->HasField(*empty, &fd));

    // proto3 `optional` is a synthetic one-field oneof named "_" + field.
    if (presence) {
      // containing_oneof() returns the synthetic group, while real_containing_oneof() leaves it
      // out. Code that walks oneofs through the first call meets one group for each optional
      // field, none of them a choice between alternatives.
      const pb::OneofDescriptor* oneof = fd.containing_oneof();
      ASSERT_NE(oneof, nullptr);
      EXPECT_TRUE(oneof->is_synthetic());
      EXPECT_EQ(oneof->name(), "_" + fd.name());
      EXPECT_EQ(oneof->field_count(), 1);
      EXPECT_EQ(fd.real_containing_oneof(), nullptr);
    } else {
      // Rules out membership in a real oneof, which would also give the field presence.
      EXPECT_EQ(fd.containing_oneof(), nullptr);
    }
  }
}

// Message fields always have presence: an empty nested message is written as
// a zero-length field, unlike an absent one.
TEST(SchemaPresence, EmptyNestedMessagesAreWritten) {
  // A key and a length of 0 are what remains: 3a 00 is field 7 (7 << 3 | 2) with nothing inside.
  // The position row sets x and y to 0, but those have no presence, so the nested message is just
  // as empty as one written with {}.
  ExpectEncodings({
      {"velkora.apis.common.EndDevice", "binding_time {}", "3a 00"},
      {"velkora.apis.common.SessionInfo", "when {}", "1a 00"},
      {"velkora.apis.sys.LedStream", "Session {}", "1a 00"},
      {"velkora.apis.sys.NetworkDeviceStatusInfo", "info {}", "22 00"},
      {"velkora.apis.localdevice.SendTouchpadEventRequest", "position { x: 0 y: 0 }", "12 00"},
      {"velkora.apis.localdevice.ListSinksRepsonse", "defualtSink {}", "12 00"},
      {"velkora.apis.sys.Device", "binding_time {}", "32 00"},
      {"velkora.apis.sys.AppAccessPolicyRequest", "policy {}", "12 00"},
  });
  auto without = FromWire("velkora.apis.common.EndDevice", "");
  // The counterpart of the first row: with no bytes at all, binding_time is absent. Together they
  // show that "3a 00" carries information though it holds no value.
  EXPECT_FALSE(without->GetReflection()->HasField(*without, &Field("velkora.apis.common.EndDevice", "binding_time")));
}

// ---------------------------------------------------------------------------
// Oneof groups

TEST(SchemaOneof, UmountTargetIsOneOfUuidOrMountpoint) {
  const pb::OneofDescriptor* target = common::UmountFilesystemRequest::descriptor()->FindOneofByName("target");
  ASSERT_NE(target, nullptr);
  // A declared choice, unlike the one-field groups that stand behind optional fields.
  EXPECT_FALSE(target->is_synthetic());
  ASSERT_EQ(target->field_count(), 2);
  EXPECT_EQ(target->field(0)->name(), "uuid");
  EXPECT_EQ(target->field(1)->name(), "mountpoint");

  const struct {
    const char* hex;
    // Needed beside the two strings: in the first two rows both read as "", and just the case
    // tells an unset target from a uuid that was set to the empty string.
    common::UmountFilesystemRequest::TargetCase which;
    const char* uuid;
    const char* mountpoint;
  } cases[] = {
      {"", common::UmountFilesystemRequest::TARGET_NOT_SET, "", ""},
      {"0a 00", common::UmountFilesystemRequest::kUuid, "", ""},
      {"12 01 62", common::UmountFilesystemRequest::kMountpoint, "", "b"},
      // Both alternatives on the wire: the one that came last is set.
      {"0a 01 61 12 01 62", common::UmountFilesystemRequest::kMountpoint, "", "b"},
      {"12 01 62 0a 01 61", common::UmountFilesystemRequest::kUuid, "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    common::UmountFilesystemRequest request;
    ASSERT_TRUE(request.ParseFromString(Unhex(c.hex)));
    EXPECT_EQ(request.target_case(), c.which);
    // Reading the alternative that is not set is allowed and gives "". It does not change which
    // one is set.
    EXPECT_EQ(request.uuid(), c.uuid);
    EXPECT_EQ(request.mountpoint(), c.mountpoint);
  }

  common::UmountFilesystemRequest request;
  // A oneof member has presence, so even the empty string is written, as key 0a and length 0. A
  // plain string field set to "" would give no bytes.
  request.set_uuid("");
  EXPECT_EQ(Wire(request), "0a 00");
  // Setting one alternative clears the other, so a single target is ever written. After this call
  // the uuid is gone and the bytes are 12 01 6d, the "m" alone.
  request.set_mountpoint("m");
  EXPECT_FALSE(request.has_uuid());
  EXPECT_EQ(Wire(request), "12 01 6d");
}

// ---------------------------------------------------------------------------
// Undefined fields and field numbers

// Fields whose numbers the schema does not define (gaps, reserved numbers, or
// another message's numbering) are kept, do not land in a defined field, and
// are sent on after the defined ones.
TEST(SchemaUnknownFields, UndefinedNumbersAreKeptAndSentOn) {
  // In the row "10 05 0a 01 76 3a 00", number 2 holds 5, version is "v" and number 7 is empty.
  // Version is read, and the output puts it first with the other two behind it in their old order:
  // "0a 01 76 10 05 3a 00".
  const struct {
    const char* type;
    const char* in;
    const char* text;  // the defined fields read
    const char* out;
  } cases[] = {
      // DebugTestReply numbers its fields from 2.
      {"velkora.apis.localdevice.DebugTestReply", "0a 01 78 1a 01 70", "pulseaudio: \"p\"", "1a 01 70 0a 01 78"},
      // PhotoMeta skips 9 (mime is 8, file_name 10).
      {"velkora.apis.localdevice.PhotoMeta", "48 05 42 01 6d", "mime: \"m\"", "42 01 6d 48 05"},
      // 3 is unused in both: not depth (4) nor intent_action (4).
      {"velkora.apis.common.WalkDirRequest", "18 07", "", "18 07"},
      {"velkora.apis.common.OpenRequest", "18 01 20 02", "intent_action: SHARE", "20 02 18 01"},
      // SetInputTextRequest has no field 1.
      {"velkora.apis.localdevice.SetInputTextRequest", "0a 03 61 62 63", "", "0a 03 61 62 63"},
      // 2 is reserved in the base-OS ResetPasswordRequest.
      {"velkora.apis.sys.ResetPasswordRequest", "12 01 6f 1a 01 6e", "new_password: \"n\"", "1a 01 6e 12 01 6f"},
      {"velkora.apis.sys.RegisterBoxServiceReply", "08 01 12 00", "", "08 01 12 00"},
      {"velkora.apis.sys.VersionInfo", "10 05 0a 01 76 3a 00", "version: \"v\"", "0a 01 76 10 05 3a 00"},
      // A singular field that occurs twice: the last occurrence wins.
      {"velkora.apis.sys.VersionInfo", "0a 01 61 0a 01 62", "version: \"b\"", "0a 01 62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    auto decoded = FromWire(c.type, c.in);
    ASSERT_NE(decoded, nullptr);
    // The undefined fields are cleared on a copy, because `decoded` must still have them for the
    // check of its bytes below. CopyFrom copies them as well, so without the Clear the text would
    // list them by number.
    auto defined = New(c.type);
    defined->CopyFrom(*decoded);
    defined->GetReflection()->MutableUnknownFields(defined.get())->Clear();
    EXPECT_EQ(Text(*defined), c.text);
    EXPECT_EQ(Wire(*decoded), c.out);
  }
}

// Messages that look alike are numbered differently, so each payload is read
// only as its own type; the table shows where another type's bytes land.
TEST(SchemaUnknownFields, LookAlikeMessagesAreNotInterchangeable) {
  // The wire carries numbers and no names. Bookmark has url, icon and title as 1, 2 and 3, while
  // BookmarkWitoutIcon has url and title as 1 and 2, so the icon "i" is read as the title and the
  // real title "t" becomes undefined data. SendRequest read as Event shifts by one in the same
  // way: its target becomes the sender.
  const struct {
    const char* from;
    const char* text;
    const char* as;
    const char* reads;  // the defined fields of `as`
  } cases[] = {
      {"velkora.apis.sys.Bookmark", "url: 'u' icon: 'i' title: 't'", "velkora.apis.sys.BookmarkWitoutIcon",
       "url: \"u\" title: \"i\""},
      {"velkora.apis.sys.BookmarkWitoutIcon", "url: 'u' title: 't'", "velkora.apis.sys.Bookmark",
       "url: \"u\" icon: \"t\""},
      {"velkora.apis.localdevice.Contact", "id: '1' name: 'n' phones: 'p'", "velkora.apis.localdevice.NewContact",
       "name: \"1\" phones: \"n\""},
      {"velkora.apis.localdevice.GetUserConfigRequest", "appId: 'a' configKey: 'k'",
       "velkora.apis.localdevice.SetUserConfigRequest", "configKey: \"k\" configValue: \"a\""},
      {"velkora.apis.common.UserInfo", "uid: 'u' phone_number: 'p'", "velkora.apis.common.UpdateUserInfoRequest",
       "uid: \"u\""},
      {"velkora.apis.common.NewMessageRequest", "receiver: 'r' title: 't'", "velkora.apis.common.Msg",
       "title: \"t\""},
      {"velkora.apis.sys.SendRequest", "target: 't' type: 'y' payload: 'p'", "velkora.apis.sys.Event",
       "sender: \"t\" target: \"y\" type: \"p\""},
      // Same numbers and types: read alike.
      {"velkora.apis.common.FileTaskQueueResp", "id { id: 'q' } status: Suspend tasks { file_name: 'f' }",
       "velkora.apis.common.TaskQueue", "id { id: \"q\" } status: Suspend tasks { file_name: \"f\" }"},
      {"velkora.apis.common.SyncFolderRequest", "box_name: 'b' target_path: 't'",
       "velkora.apis.common.CopyFolderRequest", "box_name: \"b\" target_path: \"t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " as " + c.as);
    auto from = FromText(c.from, c.text);
    auto as = New(c.as);
    // Parsing succeeds for the wrong type as well. A successful parse therefore says nothing about
    // which message was sent, and the receiver must know the type from elsewhere.
    ASSERT_TRUE(as->ParseFromString(from->SerializeAsString()));
    // What found no field in the other type is dropped, so that the text shows just the values
    // that landed somewhere.
    as->GetReflection()->MutableUnknownFields(as.get())->Clear();
    EXPECT_EQ(Text(*as), c.reads);
  }
  // The last rows read alike because numbers and types agree, yet the two messages remain separate
  // registered types.
  EXPECT_NE(MessageType("velkora.apis.common.SyncFolderRequest").full_name(),
            MessageType("velkora.apis.common.CopyFolderRequest").full_name());
}

// ---------------------------------------------------------------------------
// Repeated numbers

std::vector<std::int64_t> Numbers(const pb::Message& message, const pb::FieldDescriptor& fd) {
  // Collects a repeated field as 64-bit integers, so that one table column can hold signed,
  // unsigned and enum numbers: an int32 of -1 stays -1. The field must be repeated, as FieldSize
  // and the indexed getters accept no other.
  const pb::Reflection* r = message.GetReflection();
  std::vector<std::int64_t> out;
  for (int i = 0; i < r->FieldSize(message, &fd); ++i) {
    switch (fd.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: out.push_back(r->GetRepeatedInt32(message, &fd, i)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: out.push_back(r->GetRepeatedUInt32(message, &fd, i)); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: out.push_back(r->GetRepeatedEnumValue(message, &fd, i)); break;
      // Records a failure without stopping. The element is left out of the result, so the caller's
      // comparison normally fails as well; a field of a new type needs its own case here.
      default: ADD_FAILURE() << "unexpected type of " << fd.full_name();
    }
  }
  return out;
}

// Repeated numbers are written as one packed run and read in both forms.
TEST(SchemaRepeated, NumbersArePackedAndReadInBothForms) {
  // The length of a packed run counts bytes, not elements: 64 and 128 are 40 and 80 01, so "12 03
  // 40 80 01" has length 3 for two numbers. For [-1, 2] it is 0b, ten bytes for the -1 and one for
  // the 2. Unpacked, the key comes again before each number, here with wire type 0: 10 in place of
  // 12.
  const struct {
    const char* type;
    const char* field;
    const char* text;
    std::vector<std::int64_t> numbers;
    const char* packed;
    const char* unpacked;
  } cases[] = {
      {"velkora.apis.common.GenerateFileThumbnailRequest", "reference_sizes", "reference_sizes: [64, 128]",
       {64, 128}, "12 03 40 80 01", "10 40 10 80 01"},
      {"velkora.apis.common.TaskQueueQueryReq", "status", "status: [All, Pending, Pending]",
       {6, 0, 0}, "12 03 06 00 00", "10 06 10 00 10 00"},
      {"velkora.apis.common.PermissionDesc", "permissions", "permissions: [ACCESS_ENDDEVICE, ENDDEVICE_CLIPBOARD]",
       {1000, 1001}, "12 04 e8 07 e9 07", "10 e8 07 10 e9 07"},
      // A list holding only the zero value is present and not empty.
      {"velkora.apis.localdevice.OpenUnsafeAppRequest", "features", "features: [InjectJS]",
       {0}, "22 01 00", "20 00"},
      {"velkora.boxservice.daemon.DriverPled", "pled", "pled: [-1, 2]", {-1, 2},
       "0a 0b ff ff ff ff ff ff ff ff ff 01 02", "08 ff ff ff ff ff ff ff ff ff 01 08 02"},
      {"velkora.boxservice.daemon.DriverStatus", "pled", "pled: [3]", {3}, "5a 01 03", "58 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    const pb::FieldDescriptor& fd = Field(c.type, c.field);
    EXPECT_TRUE(fd.is_packed());
    EXPECT_EQ(Wire(*FromText(c.type, c.text)), c.packed);
    // Both forms must decode to the same numbers, in the same order and with duplicates kept, as
    // in [6, 0, 0]. Senders may use either form, while this side writes the packed one.
    for (const char* hex : {c.packed, c.unpacked}) {
      auto decoded = FromWire(c.type, hex);
      ASSERT_NE(decoded, nullptr) << hex;
      EXPECT_EQ(Numbers(*decoded, fd), c.numbers) << hex;
    }
  }
}

// ---------------------------------------------------------------------------
// Map fields

TEST(SchemaMaps, ExifDataRoundTripsWhateverTheEntryOrder) {
  const pb::FieldDescriptor* field = common::GetUserMediaMetaResponse::descriptor()->FindFieldByNumber(5);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->name(), "exifData");
  EXPECT_EQ(field->json_name(), "exifData");
  ASSERT_TRUE(field->is_map());
  // A map field is, on the wire, a repeated field of small messages with the key as field 1 and
  // the value as field 2. The schema compiler creates that message and names it after the field,
  // exifData giving ExifDataEntry.
  const pb::Descriptor* entry = field->message_type();
  EXPECT_EQ(entry->full_name(), "velkora.apis.common.GetUserMediaMetaResponse.ExifDataEntry");
  EXPECT_TRUE(entry->options().map_entry());

  common::GetUserMediaMetaResponse meta;
  (*meta.mutable_exifdata())["Make"] = "Acme";
  (*meta.mutable_exifdata())["Note"] = "";
  common::GetUserMediaMetaResponse back;
  ASSERT_TRUE(back.ParseFromString(meta.SerializeAsString()));
  // Asserted before the lookups, because at() on a missing key ends the whole program and not just
  // this test.
  ASSERT_EQ(back.exifdata().size(), 2u);
  EXPECT_EQ(back.exifdata().at("Make"), "Acme");
  EXPECT_EQ(back.exifdata().at("Note"), "");  // an empty value is still sent with its key

  // The same pairs in the other order decode to an equal map.
  const std::string make = "2a 0a 0a 04 4d 61 6b 65 12 02 41 42";
  // An entry with a key and no value part: length 06 covers 0a 04 and the four letters of "Note",
  // and the missing value reads as "". The entry for "Make" has length 0a, six bytes for the key
  // and four for the value "AB".
  const std::string note = "2a 06 0a 04 4e 6f 74 65";
  common::GetUserMediaMetaResponse one, other;
  ASSERT_TRUE(one.ParseFromString(Unhex(make + " " + note)));
  ASSERT_TRUE(other.ParseFromString(Unhex(note + " " + make)));
  // Maps are compared by key, so the order of the entries plays no part. Comparing the serialized
  // bytes would not be a valid test of equality here.
  EXPECT_TRUE(MessageDifferencer::Equals(one, other));
  EXPECT_EQ(one.exifdata().at("Make"), "AB");
  EXPECT_EQ(one.exifdata().at("Note"), "");

  common::GetUserMediaMetaResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_TRUE(empty.exifdata().empty());
}

// Entries at their defaults are kept; a missing key or value reads as the
// default; a key that arrives twice keeps the last value.
TEST(SchemaMaps, EntriesWithDefaultsMissingPartsAndRepeatedKeys) {
  // 0a is the key of the map field and the next byte the entry's length. In "0a 02 10 01" the
  // entry has a value but no key, so it is stored under key 0. In the row with two entries both
  // use key 1; the later false replaces the true, and one entry remains.
  const struct {
    const char* type;
    const char* hex;
    const char* text;
  } cases[] = {
      {"velkora.apis.localdevice.ListPermissionsReply", "0a 04 08 00 10 00", "result { key: 0 value: false }"},
      {"velkora.apis.localdevice.ListPermissionsReply", "0a 02 08 05", "result { key: 5 value: false }"},
      {"velkora.apis.localdevice.ListPermissionsReply", "0a 02 10 01", "result { key: 0 value: true }"},
      {"velkora.apis.localdevice.ListPermissionsReply", "0a 04 08 01 10 01 0a 04 08 01 10 00",
       "result { key: 1 value: false }"},
      {"velkora.apis.sys.AppStorageUsage", "2a 05 0a 01 61 10 00", "userdata { key: \"a\" value: 0 }"},
      {"velkora.apis.sys.AppStorageUsage", "2a 02 10 07", "userdata { key: \"\" value: 7 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    auto decoded = FromWire(c.type, c.hex);
    ASSERT_NE(decoded, nullptr);
    // Printing shows both key and value even where the wire left one out, so a missing part and an
    // explicit default look the same after decoding.
    EXPECT_EQ(Text(*decoded), c.text);
  }
  // Key 0 with false is written with both its key and its value.
  EXPECT_EQ(Wire(*FromText("velkora.apis.localdevice.ListPermissionsReply", "result { key: 0 value: false }")),
            "0a 04 08 00 10 00");
  // Entry types are nested in the message that has the map, and the field name gets a capital
  // first letter: result gives ResultEntry.
  EXPECT_EQ(Field("velkora.apis.localdevice.ListPermissionsReply", "result").message_type()->full_name(),
            "velkora.apis.localdevice.ListPermissionsReply.ResultEntry");
  EXPECT_EQ(Field("velkora.apis.sys.AppStorageUsage", "userdata").message_type()->full_name(),
            "velkora.apis.sys.AppStorageUsage.UserdataEntry");
}

// ---------------------------------------------------------------------------
// Deprecated fields and methods

TEST(SchemaDeprecation, DeprecatedDeveloperOptionsStillTravel) {
  const char* kType = "velkora.apis.sys.DeveloperOptions";
  // The flags are fields 1 to 5, each a varint, so the keys go up by 8: 08, 10, 18, 20, 28. A true
  // is the byte 01.
  const struct {
    const char* field;
    bool deprecated;
    const char* hex;  // the flag set to true
  } cases[] = {
      {"DisableHibernation", false, "08 01"}, {"DebugBridge", true, "10 01"}, {"DebugSshd", true, "18 01"},
      {"OpenTelemetry", true, "20 01"},       {"DisableUPnP", false, "28 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const pb::FieldDescriptor& fd = Field(kType, c.field);
    // The mark is information for users of the schema and has no effect on encoding or decoding.
    // The checks below are therefore the same for marked and unmarked flags.
    EXPECT_EQ(fd.options().deprecated(), c.deprecated);
    auto set = FromText(kType, std::string(c.field) + ": true");
    EXPECT_EQ(Wire(*set), c.hex);
    auto decoded = FromWire(kType, c.hex);
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(decoded->GetReflection()->GetBool(*decoded, &fd));
    EXPECT_EQ(Text(*decoded), std::string(c.field) + ": true");
  }
}

TEST(SchemaDeprecation, ListPhotoMetasIsTheDeprecatedPhotoMethod) {
  const pb::ServiceDescriptor* photos = Pool().FindServiceByName("velkora.apis.localdevice.PhotoLibrary");
  ASSERT_NE(photos, nullptr);
  // The exact count keeps the loop from passing over an empty or shortened service. Adding a
  // method to PhotoLibrary means raising it.
  ASSERT_EQ(photos->method_count(), 10);
  for (int i = 0; i < photos->method_count(); ++i) {
    const pb::MethodDescriptor* method = photos->method(i);
    SCOPED_TRACE(method->name());
    // Comparing two truth values checks both directions: ListPhotoMetas must be marked, and no
    // other method of the service may be.
    EXPECT_EQ(method->options().deprecated(), method->name() == "ListPhotoMetas");
  }
}

// ---------------------------------------------------------------------------
// Names in text and JSON

// Field names keep the schemas' spelling and mixed styles; JSON names are the
// lower-camel form of snake-case names and the name itself otherwise.
TEST(SchemaNames, JsonNamesAreAsDeclared) {
  // An underscore is dropped and the letter after it becomes a capital: icon_size gives iconSize.
  // Nothing else changes, so AppId keeps its capital first letter and misspellings such as deivce
  // carry over. Correcting a spelling in the schema would leave the wire form alone but change the
  // name that JSON clients use.
  const struct {
    const char* type;
    const char* field;
    const char* json_name;
  } cases[] = {
      {"velkora.apis.common.EndDevice", "unique_deivce_id", "uniqueDeivceId"},
      {"velkora.apis.common.RemoveEndDeviceRequest", "unique_deivce_id", "uniqueDeivceId"},
      {"velkora.apis.common.EndDevice", "avoid_use_this_peer_id", "avoidUseThisPeerId"},
      {"velkora.apis.common.GetUserMediaMetaResponse", "exifData", "exifData"},
      {"velkora.apis.sys.IngressAppLastAccessTimeRequest", "AppId", "AppId"},
      {"velkora.apis.sys.IngressAppLastAccessTimeResponse", "UnixTime", "UnixTime"},
      {"velkora.apis.common.TaskCreateRequests", "Requests", "Requests"},
      {"velkora.apis.common.MountRemoteDiskRequest", "remoteTarget", "remoteTarget"},
      {"velkora.apis.common.OpenRequest", "app_id", "appId"},
      {"velkora.apis.common.QueryRequest", "icon_size", "iconSize"},
      {"velkora.apis.common.FileProgress", "speed_avg", "speedAvg"},
      {"velkora.apis.common.WalkDirReply", "isDir", "isDir"},
      {"velkora.apis.common.CheckWalkDirRequest", "diffInfo", "diffInfo"},
      {"velkora.apis.common.StatReply", "modTime", "modTime"},
      {"velkora.apis.sys.NetworkDeviceStatusInfo", "hasInternet", "hasInternet"},
      {"velkora.apis.sys.NetworkDeviceStatusInfo", "WiredDevice", "WiredDevice"},
      {"velkora.apis.sys.LedStream", "DutyCycle", "DutyCycle"},
      {"velkora.apis.localdevice.ScreenLayer", "custom_playload", "customPlayload"},
      {"velkora.apis.localdevice.ListSinksRepsonse", "defualtSink", "defualtSink"},
      {"velkora.apis.localdevice.DeviceInfo", "OS", "OS"},
      {"velkora.apis.localdevice.NetworkInformation", "IsOnline", "IsOnline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    EXPECT_EQ(Field(c.type, c.field).json_name(), c.json_name);
  }
}

TEST(SchemaNames, TextAndJsonFormsUseTheSchemaNames) {
  const struct {
    const char* type;
    // Written exactly as Text prints it, with double quotes, since it serves both as input and as
    // the expected output.
    const char* text;
    // 64-bit integers appear as JSON strings, "-5" and not -5, because many JSON readers hold
    // numbers as doubles, which are exact just up to 2^53. A map becomes an object with its keys
    // as member names, and a repeated field becomes an array even with one element.
    const char* json;
  } cases[] = {
      {"velkora.apis.common.EndDevice", "unique_deivce_id: \"d\"", R"({"uniqueDeivceId":"d"})"},
      {"velkora.apis.sys.IngressAppLastAccessTimeRequest", "AppId: \"a\"", R"({"AppId":"a"})"},
      {"velkora.apis.sys.IngressAppLastAccessTimeResponse", "UnixTime: -5", R"({"UnixTime":"-5"})"},
      {"velkora.apis.common.GetUserMediaMetaResponse", "exifData { key: \"k\" value: \"v\" }",
       R"({"exifData":{"k":"v"}})"},
      {"velkora.apis.common.TaskCreateRequests", "Requests { name: \"n\" }", R"({"Requests":[{"name":"n"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = FromText(c.type, c.text);
    EXPECT_EQ(Text(*message), c.text);
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*message, &json).ok());
    EXPECT_EQ(json, c.json);
    auto from_json = New(c.type);
    // Reading takes the quoted "-5" back as the integer -5, so the message compares equal to the
    // one built from text.
    ASSERT_TRUE(pb::util::JsonStringToMessage(c.json, from_json.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*from_json, *message));
  }
}

}  // namespace
}  // namespace velkora::testing
