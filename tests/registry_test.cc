// The process-wide descriptor registry: every schema file is registered before
// main with its package and imports, after the files it imports, without a
// duplicate full name, and its types, services, methods and extensions are
// found by full name, namesakes in different packages told apart.
//
// This program includes no generated header: whatever it finds was registered
// only because every schema is linked into every program.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace velkora::testing {
namespace {

namespace pb = google::protobuf;

// The generated pool holds what static initialisers registered before main and builds a file's
// descriptors when they are first looked up. It owns them for the life of the process and has one
// object per definition, which is why the tests below can compare descriptors by pointer. A lookup
// that finds nothing returns null.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Paths are spelled as in an import statement, since that spelling is the name a file is
// registered under.
constexpr const char* kEmpty = "google/protobuf/empty.proto";
constexpr const char* kTimestamp = "google/protobuf/timestamp.proto";
constexpr const char* kDescriptor = "google/protobuf/descriptor.proto";
constexpr const char* kSecurity = "common/security_context.proto";

// The package does not follow from the directory: baseos/hserver.proto is in kSys, while the other
// baseos files are in kDaemon.
constexpr const char* kCommon = "velkora.apis.common";
constexpr const char* kSys = "velkora.apis.sys";
constexpr const char* kLocal = "velkora.apis.localdevice";
constexpr const char* kDaemon = "velkora.boxservice.daemon";

// One row of expectations for a schema file, compared with its descriptor by the file tests below.
struct SchemaFile {
  const char* path;
  const char* package;
  std::vector<std::string> imports;
  // What the file declares, counted with nested types and map entries; -1
  // where the file's description gives no figure.
  int messages;
  // Here 0 is a real figure, stating that the file has no enum, unlike -1, which leaves the number
  // unchecked.
  int enums;
  // Given for each file, so it is compared without a -1 case.
  int services;
};

// The list is built on the first call and then shared by the tests. A new schema file needs a row
// here, a row in Services() for each service it declares, and new totals where the tests expect 42
// files and count them by directory. The order of imports within a row does not matter, as both
// sides are sorted before they are compared.
const std::vector<SchemaFile>& SchemaFiles() {
  static const std::vector<SchemaFile> files = {
      {"common/box.proto", kCommon, {kEmpty}, 11, 4, 1},
      {"common/security_context.proto", kCommon, {kDescriptor}, -1, -1, 1},
      {"common/users.proto", kCommon, {kEmpty, kSecurity}, -1, -1, 1},
      {"common/end_device.proto", kCommon, {kEmpty, kTimestamp, kSecurity}, -1, 0, 1},
      {"common/peripheral_device.proto", kCommon, {kSecurity, kEmpty}, 8, 2, 1},
      {"common/filetrans.proto", kCommon, {kEmpty, kTimestamp}, 20, 5, 1},
      {"common/message.proto", kCommon, {kEmpty}, 8, 2, 1},
      {"common/gateway.proto", kCommon, {kEmpty}, -1, -1, 1},
      {"common/file_handler.proto", kCommon, {kEmpty, kTimestamp}, -1, -1, 1},
      {"common/media_meta.proto", kCommon, {kEmpty}, -1, 0, 2},
      {"common/apk_shell.proto", kCommon, {kEmpty}, -1, 0, 1},
      {"common/browseronly.proto", kCommon, {kEmpty, kTimestamp}, -1, 0, 1},
      {"sys/package_manager.proto", kSys, {kEmpty, kSecurity}, 23, 3, 1},
      {"sys/ingress.proto", kSys, {kEmpty}, 4, 0, 1},
      {"sys/btrfs.proto", kSys, {kEmpty}, 6, 0, 1},
      {"sys/dirmon.proto", kSys, {}, 2, 0, 1},
      {"sys/tvos.proto", kSys, {kEmpty}, 11, 0, 1},
      {"sys/version.proto", kSys, {kEmpty}, -1, -1, 1},
      {"sys/network_manager.proto", kSys, {kEmpty}, 8, 3, 1},
      {"sys/hal.proto", kSys, {kEmpty, kTimestamp}, 5, 1, 1},
      {"sys/btled.proto", kSys, {}, 3, 1, 1},
      {"sys/event.proto", kSys, {kEmpty}, 3, 0, 1},
      {"sys/devopt.proto", kSys, {kEmpty}, 3, 0, 1},
      {"localdevice/remote-control.proto", kLocal, {kEmpty, kTimestamp}, 38, 5, 1},
      {"localdevice/photo.proto", kLocal, {kTimestamp, kEmpty}, 17, 2, 1},
      {"localdevice/contacts.proto", kLocal, {kEmpty}, 11, 0, 1},
      {"localdevice/dialog.proto", kLocal, {kEmpty}, 7, 1, 1},
      {"localdevice/local-launch.proto", kLocal, {}, 9, 3, 1},
      {"localdevice/clipboard.proto", kLocal, {}, 4, 0, 1},
      {"localdevice/remote-input-method.proto", kLocal, {kEmpty}, 3, 0, 1},
      {"localdevice/client.proto", kLocal, {kEmpty}, 1, 0, 1},
      {"localdevice/device.proto", kLocal, {kEmpty}, 1, 0, 1},
      {"localdevice/network.proto", kLocal, {kEmpty}, 1, 1, 1},
      {"localdevice/permission.proto", kLocal, {kEmpty, kTimestamp}, 6, 1, 1},
      {"localdevice/config.proto", kLocal, {}, 4, -1, 1},
      {"localdevice/cloud-driver.proto", kLocal, {}, 6, -1, 1},
      {"localdevice/oneway-sync.proto", kLocal, {kEmpty, kTimestamp}, 4, 1, 1},
      {"baseos/hserver.proto", kSys, {kTimestamp, kEmpty}, 30, 4, 1},
      {"baseos/driver.proto", kDaemon, {kEmpty}, 6, 1, 1},
      {"baseos/osupgrader.proto", kDaemon, {kEmpty}, 3, 1, 1},
      {"baseos/fault-fix.proto", kDaemon, {kEmpty}, 3, 1, 1},
      {"baseos/power.proto", kDaemon, {kEmpty}, 1, 1, 1},
  };
  return files;
}

// No row above imports duration.proto or any.proto; they are expected in the registry all the
// same. The list also serves as the set of imports allowed from outside the schema files.
const std::vector<std::string> kWellKnownFiles = {
    "google/protobuf/empty.proto", "google/protobuf/timestamp.proto", "google/protobuf/duration.proto",
    "google/protobuf/any.proto", "google/protobuf/descriptor.proto",
};

// Leaves out files that are not registered, so callers can use the pointers without a null check.
// The price is that a loop over the result passes over a missing file in silence; a caller has to
// check the size, or expect particular contents, to notice one.
std::vector<const pb::FileDescriptor*> RegisteredSchemaFiles() {
  std::vector<const pb::FileDescriptor*> out;
  for (const auto& f : SchemaFiles()) {
    if (const pb::FileDescriptor* file = Pool().FindFileByName(f.path)) out.push_back(file);
  }
  return out;
}

// Calls `visit` for every message type of `file`, nested ones and map
// entries included.
void ForEachMessage(const pb::FileDescriptor& file, const std::function<void(const pb::Descriptor&)>& visit) {
  // A lambda cannot name itself, so the walk is held in a std::function that it captures by
  // reference. It visits a message before the messages nested in it. protobuf represents a map
  // field by a nested entry message, so map entries turn up here without a case of their own.
  std::function<void(const pb::Descriptor&)> walk = [&](const pb::Descriptor& m) {
    visit(m);
    for (int i = 0; i < m.nested_type_count(); ++i) walk(*m.nested_type(i));
  };
  for (int i = 0; i < file.message_type_count(); ++i) walk(*file.message_type(i));
}

// An enum belongs either to the file or directly to one message, so the file's own enums come
// first and then those of each message at any depth. ButtonStream.ButtonEvent in sys/btled.proto,
// for one, is reached by the second step.
void ForEachEnum(const pb::FileDescriptor& file, const std::function<void(const pb::EnumDescriptor&)>& visit) {
  for (int i = 0; i < file.enum_type_count(); ++i) visit(*file.enum_type(i));
  ForEachMessage(file, [&](const pb::Descriptor& m) {
    for (int i = 0; i < m.enum_type_count(); ++i) visit(*m.enum_type(i));
  });
}

// Methods exist only inside services, and services cannot be nested, so two plain loops reach them
// all.
void ForEachMethod(const pb::FileDescriptor& file, const std::function<void(const pb::MethodDescriptor&)>& visit) {
  for (int s = 0; s < file.service_count(); ++s) {
    for (int m = 0; m < file.service(s)->method_count(); ++m) visit(*file.service(s)->method(m));
  }
}

// Takes its argument by value, so sorting leaves the caller's list, such as a row of the shared
// table, as it was.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Files

TEST(Registry, EverySchemaFileIsRegisteredWithItsPackageAndImports) {
  // Checks the table itself first: a row lost from it would otherwise just mean one file fewer to
  // check.
  ASSERT_EQ(SchemaFiles().size(), 42u);
  std::map<std::string, int> per_directory;
  for (const auto& f : SchemaFiles()) {
    SCOPED_TRACE(f.path);
    // The directory is the text before the first slash: in "common/box.proto" find gives 6, and
    // the first six characters are "common".
    per_directory[std::string(f.path).substr(0, std::string(f.path).find('/'))]++;
    const pb::FileDescriptor* file = Pool().FindFileByName(f.path);
    // Fatal, because the lines below dereference the pointer. It ends the whole test, so the rows
    // after a missing file are not reported in that run.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name(), f.path);
    EXPECT_EQ(file->package(), f.package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    // Compared as lists and not as sets, so an import too many or too few fails, while a different
    // order does not.
    EXPECT_EQ(Sorted(imports), Sorted(f.imports));
  }
  // The four figures add up to 42. They count directories and not packages, so
  // baseos/hserver.proto falls under baseos although its package is velkora.apis.sys.
  EXPECT_EQ(per_directory, (std::map<std::string, int>{{"baseos", 5}, {"common", 12}, {"localdevice", 14}, {"sys", 11}}));
}

TEST(Registry, WellKnownFilesAreRegistered) {
  for (const auto& path : kWellKnownFiles) {
    SCOPED_TRACE(path);
    const pb::FileDescriptor* file = Pool().FindFileByName(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "google.protobuf");
  }
}

// Each import of a schema file is itself registered (the very descriptor the
// file refers to), and is one of the 42 schema files or the well-known ones.
TEST(Registry, EveryImportIsRegistered) {
  // The set starts with the well-known files and gains the schema paths in the next line. An
  // import outside it means that a schema depends on a file this test does not list.
  std::set<std::string> known(kWellKnownFiles.begin(), kWellKnownFiles.end());
  for (const auto& f : SchemaFiles()) known.insert(f.path);
  for (const pb::FileDescriptor* file : RegisteredSchemaFiles()) {
    SCOPED_TRACE(file->name());
    for (int i = 0; i < file->dependency_count(); ++i) {
      const pb::FileDescriptor* dependency = file->dependency(i);
      ASSERT_NE(dependency, nullptr);
      // Comparing pointers is stricter than comparing names: the descriptor the file links to has
      // to be the very object that the pool returns for that name.
      EXPECT_EQ(Pool().FindFileByName(dependency->name()), dependency);
      EXPECT_TRUE(known.contains(dependency->name())) << dependency->name();
    }
  }
  // RegisteredSchemaFiles() drops missing files, so without this check the loop above would pass
  // on an empty registry.
  EXPECT_EQ(RegisteredSchemaFiles().size(), 42u);
}

// No full name is defined twice across the 42 files: messages, enums, enum
// values (scoped like their enum's siblings), services, methods, extensions.
TEST(Registry, FullNamesAreUnique) {
  // Keeps the file with each name so that a clash can be reported with both places.
  std::map<std::string, std::string> defined;  // full name -> file
  std::vector<std::string> duplicates;
  auto define = [&](const std::string& name, const pb::FileDescriptor& file) {
    // emplace leaves an existing entry alone and returns it, so the first file to define a name
    // stays its owner. If a.proto and then b.proto define X, the report reads "X in a.proto and
    // b.proto", and a third definition would again be reported against a.proto.
    auto [it, inserted] = defined.emplace(name, file.name());
    if (!inserted) duplicates.push_back(name + " in " + it->second + " and " + file.name());
  };
  for (const pb::FileDescriptor* file : RegisteredSchemaFiles()) {
    ForEachMessage(*file, [&](const pb::Descriptor& m) {
      define(m.full_name(), *file);
      // Extensions can be declared inside a message as well as at file level; these are the inner
      // ones, and the last loop below takes the others.
      for (int i = 0; i < m.extension_count(); ++i) define(m.extension(i)->full_name(), *file);
    });
    ForEachEnum(*file, [&](const pb::EnumDescriptor& e) {
      define(e.full_name(), *file);
      // A value's full name leaves out its enum, so two enums in the same scope clash if they
      // share a value name. Recording the values beside the types is what brings such a clash to
      // light.
      for (int i = 0; i < e.value_count(); ++i) define(e.value(i)->full_name(), *file);
    });
    for (int i = 0; i < file->service_count(); ++i) define(file->service(i)->full_name(), *file);
    ForEachMethod(*file, [&](const pb::MethodDescriptor& m) { define(m.full_name(), *file); });
    for (int i = 0; i < file->extension_count(); ++i) define(file->extension(i)->full_name(), *file);
  }
  // The list would also be empty if nothing had been walked, which is why the names below have to
  // be among those collected.
  EXPECT_TRUE(duplicates.empty()) << ::testing::PrintToString(duplicates);
  // The walk reached the files' contents.
  for (const char* name : {"velkora.apis.localdevice.RemoteControl.SendKeyboardEvent",
                           "velkora.apis.common.scontext", "velkora.apis.sys.ButtonStream.BUTTON_LONG_PRESS_10S",
                           "velkora.boxservice.daemon.smart_fan"}) {
    EXPECT_TRUE(defined.contains(name)) << name;
  }
}

// Per-file figures as the schema descriptions give them: nothing lost.
TEST(Registry, FilesDeclareTheirNumberOfTypesAndServices) {
  for (const auto& f : SchemaFiles()) {
    SCOPED_TRACE(f.path);
    const pb::FileDescriptor* file = Pool().FindFileByName(f.path);
    ASSERT_NE(file, nullptr);
    int messages = 0, enums = 0;
    // The counter goes up once per visit, so nested messages and map entries are included, which
    // is how the table's figures are counted.
    ForEachMessage(*file, [&](const pb::Descriptor&) { ++messages; });
    ForEachEnum(*file, [&](const pb::EnumDescriptor&) { ++enums; });
    // A negative figure switches the check off and zero does not: for sys/ingress.proto the walk
    // has to find exactly 4 messages and 0 enums.
    if (f.messages >= 0) {
      EXPECT_EQ(messages, f.messages);
    }
    if (f.enums >= 0) {
      EXPECT_EQ(enums, f.enums);
    }
    EXPECT_EQ(file->service_count(), f.services);
  }
}

// ---------------------------------------------------------------------------
// Services

struct Service {
  // The full name, package included, because short names repeat: NetworkManager and
  // PermissionManager each stand for two services in this list.
  const char* name;
  const char* file;
  // Methods of all four kinds, streaming or not, count alike.
  int methods;
};

// Every service of the 42 files, with or without a client.
const std::vector<Service>& Services() {
  // There are 43 rows for 42 files, since common/media_meta.proto declares two services and the
  // other files one each.
  static const std::vector<Service> services = {
      {"velkora.apis.common.BoxService", "common/box.proto", 9},
      {"velkora.apis.common.PermissionManager", "common/security_context.proto", 2},
      {"velkora.apis.common.UserManager", "common/users.proto", 9},
      {"velkora.apis.common.EndDeviceService", "common/end_device.proto", 2},
      {"velkora.apis.common.PeripheralDeviceService", "common/peripheral_device.proto", 7},
      {"velkora.apis.common.FileTransferService", "common/filetrans.proto", 19},
      {"velkora.apis.common.MessageService", "common/message.proto", 9},
      {"velkora.apis.common.APIGateway", "common/gateway.proto", 3},
      {"velkora.apis.common.FileHandler", "common/file_handler.proto", 13},
      {"velkora.apis.common.MediaMeta", "common/media_meta.proto", 2},
      {"velkora.apis.common.Thumbnail", "common/media_meta.proto", 1},
      {"velkora.apis.common.ApkShell", "common/apk_shell.proto", 2},
      {"velkora.apis.common.BrowserOnlyProxy", "common/browseronly.proto", 4},
      {"velkora.apis.sys.PackageManager", "sys/package_manager.proto", 14},
      {"velkora.apis.sys.AccessControlerService", "sys/ingress.proto", 3},
      {"velkora.apis.sys.BtrfsUtil", "sys/btrfs.proto", 4},
      {"velkora.apis.sys.DirMonitor", "sys/dirmon.proto", 1},
      {"velkora.apis.sys.TvOS", "sys/tvos.proto", 10},
      {"velkora.apis.sys.VersionInfoService", "sys/version.proto", 1},
      {"velkora.apis.sys.NetworkManager", "sys/network_manager.proto", 7},
      {"velkora.apis.sys.HalService", "sys/hal.proto", 5},
      {"velkora.apis.sys.ButtonLedSessionService", "sys/btled.proto", 1},
      {"velkora.apis.sys.EventService", "sys/event.proto", 2},
      {"velkora.apis.sys.DevOptService", "sys/devopt.proto", 4},
      {"velkora.apis.localdevice.RemoteControl", "localdevice/remote-control.proto", 51},
      {"velkora.apis.localdevice.PhotoLibrary", "localdevice/photo.proto", 10},
      {"velkora.apis.localdevice.ContactsManager", "localdevice/contacts.proto", 5},
      {"velkora.apis.localdevice.DialogManager", "localdevice/dialog.proto", 4},
      {"velkora.apis.localdevice.LocalLaunchService", "localdevice/local-launch.proto", 5},
      {"velkora.apis.localdevice.ClipboardManager", "localdevice/clipboard.proto", 3},
      {"velkora.apis.localdevice.Rim", "localdevice/remote-input-method.proto", 6},
      {"velkora.apis.localdevice.Client", "localdevice/client.proto", 1},
      {"velkora.apis.localdevice.DeviceService", "localdevice/device.proto", 1},
      {"velkora.apis.localdevice.NetworkManager", "localdevice/network.proto", 1},
      {"velkora.apis.localdevice.PermissionManager", "localdevice/permission.proto", 4},
      {"velkora.apis.localdevice.UserConfig", "localdevice/config.proto", 2},
      {"velkora.apis.localdevice.CloudDriver", "localdevice/cloud-driver.proto", 3},
      {"velkora.apis.localdevice.OnewaySync", "localdevice/oneway-sync.proto", 3},
      {"velkora.apis.sys.HPortalSys", "baseos/hserver.proto", 20},
      {"velkora.boxservice.daemon.DriverService", "baseos/driver.proto", 6},
      {"velkora.boxservice.daemon.OSUpgraderService", "baseos/osupgrader.proto", 4},
      {"velkora.boxservice.daemon.FaultFixService", "baseos/fault-fix.proto", 2},
      {"velkora.boxservice.daemon.PowerService", "baseos/power.proto", 1},
  };
  return services;
}

TEST(RegistryServices, EveryServiceIsFoundByFullName) {
  // Collects the names of the table so that the end of the test can make the comparison in the
  // other direction.
  std::set<std::string> listed;
  for (const auto& s : Services()) {
    SCOPED_TRACE(s.name);
    listed.insert(s.name);
    const pb::ServiceDescriptor* service = Pool().FindServiceByName(s.name);
    // A service that is not found ends the test here, so the comparison of the two sets is reached
    // only when the whole table has been found.
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), s.file);
    EXPECT_EQ(service->method_count(), s.methods);
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      // Goes from the index to the full name and back through the pool, and has to arrive at the
      // same object.
      EXPECT_EQ(Pool().FindMethodByName(method->full_name()), method);
      // A method's full name is that of its service with the method's name added, as in
      // velkora.apis.sys.EventService.Send.
      EXPECT_EQ(method->full_name(), std::string(s.name) + "." + method->name());
    }
  }
  // ... and the files declare no service beyond these.
  std::set<std::string> declared;
  for (const pb::FileDescriptor* file : RegisteredSchemaFiles()) {
    for (int i = 0; i < file->service_count(); ++i) declared.insert(file->service(i)->full_name());
  }
  // With the listed services already found above, this mainly catches one that a schema file
  // declares and the table lacks.
  EXPECT_EQ(declared, listed);
}

// Methods whose kind the schemas give, among them the client-streaming and
// bidirectional ones that exist only in the registry.
TEST(RegistryServices, MethodKindsAndMessages) {
  // The two flags together give the kind of method, and FileHandler shows all four: checkExists
  // has neither and is unary, walkDir streams from the server, createDir streams from the client,
  // and walkDirDuplex streams both ways.
  const struct {
    const char* method;
    bool client_streaming;
    bool server_streaming;
    // Message types are given by full name so that namesakes cannot pass for one another:
    // HPortalSys.QueryRole takes velkora.apis.sys.UserID, and there is a UserID in
    // velkora.apis.common too.
    const char* input;
    const char* output;
  } cases[] = {
      {"velkora.apis.common.FileHandler.walkDir", false, true, "velkora.apis.common.WalkDirRequest",
       "velkora.apis.common.WalkDirReply"},
      {"velkora.apis.common.FileHandler.walkDirDuplex", true, true, "velkora.apis.common.WalkDirRequest",
       "velkora.apis.common.WalkDirReply"},
      {"velkora.apis.common.FileHandler.createDir", true, false, "velkora.apis.common.CreateDirRequest",
       "google.protobuf.Empty"},
      {"velkora.apis.common.FileHandler.checkExists", false, false, "velkora.apis.common.CheckExistsMessage",
       "velkora.apis.common.CheckExistsMessage"},
      {"velkora.apis.common.MediaMeta.GetUserMediaMetaBatch", true, true,
       "velkora.apis.common.GetUserMediaMetaRequest", "velkora.apis.common.GetUserMediaMetaResponse"},
      {"velkora.apis.common.BrowserOnlyProxy.PairAllDevices", false, true, "google.protobuf.Empty",
       "google.protobuf.Empty"},
      {"velkora.apis.common.PeripheralDeviceService.MountArchive", false, true,
       "velkora.apis.common.MountArchiveRequest", "google.protobuf.Empty"},
      {"velkora.apis.common.FileTransferService.StartQuque", false, false, "velkora.apis.common.TaskQueueID",
       "google.protobuf.Empty"},
      {"velkora.apis.common.FileTransferService.CreateTasks", false, true,
       "velkora.apis.common.TaskCreateRequests", "velkora.apis.common.Task"},
      {"velkora.apis.sys.ButtonLedSessionService.Connect", true, true, "velkora.apis.sys.LedStream",
       "velkora.apis.sys.ButtonStream"},
      {"velkora.apis.sys.EventService.Subscribe", false, true, "velkora.apis.sys.SubscribeRequest",
       "velkora.apis.sys.Event"},
      {"velkora.apis.sys.EventService.Send", false, false, "velkora.apis.sys.SendRequest", "google.protobuf.Empty"},
      {"velkora.apis.sys.HPortalSys.RegisterBoxService", false, true, "velkora.apis.sys.RegisterBoxServiceRequest",
       "velkora.apis.sys.RegisterBoxServiceReply"},
      {"velkora.apis.sys.HPortalSys.QueryRole", false, false, "velkora.apis.sys.UserID",
       "velkora.apis.sys.QueryRoleReply"},
      {"velkora.apis.localdevice.RemoteControl.MouseMoveStream", true, false,
       "velkora.apis.localdevice.SendMouseMoveRequest", "google.protobuf.Empty"},
      {"velkora.apis.localdevice.RemoteControl.MouseWheelStream", true, false,
       "velkora.apis.localdevice.SendMouseWheelRequest", "google.protobuf.Empty"},
      {"velkora.apis.localdevice.RemoteControl.BleScanDevices", false, true, "google.protobuf.Empty",
       "velkora.apis.localdevice.BleScanDevicesResponse"},
      {"velkora.apis.localdevice.RemoteControl.ListSinks", false, false, "google.protobuf.Empty",
       "velkora.apis.localdevice.ListSinksRepsonse"},
      {"velkora.apis.localdevice.PhotoLibrary.PutPhoto", false, true, "velkora.apis.localdevice.PutPhotoRequest",
       "velkora.apis.localdevice.PutPhotoReply"},
      {"velkora.apis.localdevice.ClipboardManager.Watch", false, true, "velkora.apis.localdevice.ReadClipRequest",
       "velkora.apis.localdevice.ReadClipResponse"},
      {"velkora.apis.localdevice.Rim.ListenInputBlur", false, true, "google.protobuf.Empty",
       "velkora.apis.localdevice.InputContentReply"},
      {"velkora.apis.localdevice.DeviceService.Query", false, false, "google.protobuf.Empty",
       "velkora.apis.localdevice.DeviceInfo"},
      {"velkora.apis.localdevice.NetworkManager.Query", false, false, "google.protobuf.Empty",
       "velkora.apis.localdevice.NetworkInformation"},
      {"velkora.boxservice.daemon.FaultFixService.SetBootOption", false, false,
       "velkora.boxservice.daemon.BootOption", "google.protobuf.Empty"},
      {"velkora.boxservice.daemon.PowerService.Shutdown", false, false, "velkora.boxservice.daemon.ShutdownRequest",
       "google.protobuf.Empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The lookup goes by exact spelling, so names such as StartQuque and ListSinksRepsonse stand
    // in the table just as the schemas have them.
    const pb::MethodDescriptor* method = Pool().FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->client_streaming(), c.client_streaming);
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
    EXPECT_EQ(method->input_type()->full_name(), c.input);
    EXPECT_EQ(method->output_type()->full_name(), c.output);
  }
}

// Facts that hold across the registry: the methods that carry scontext, the
// messages that carry target_uid_field, the only client-streaming methods of
// the local-device package, and its only deprecated method.
TEST(RegistryServices, OptionsAndKindsAcrossAllFiles) {
  // Names are gathered over all files and compared as whole sets at the end, so a method that
  // gains an option fails the test just as one that loses it does.
  std::set<std::string> scontext, target_uid, local_client_only, local_deprecated;
  for (const pb::FileDescriptor* file : RegisteredSchemaFiles()) {
    ForEachMethod(*file, [&](const pb::MethodDescriptor& m) {
      // Any option other than `deprecated` is scontext.
      pb::MethodOptions rest = m.options();
      // Works on a copy, as the pool's own options are const. Without this step a method that is
      // merely deprecated would be counted: ListPhotoMetas has to come out empty here and appear
      // in the deprecated set alone.
      rest.clear_deprecated();
      // The size covers unknown fields as well as parsed extensions, so the option is noticed even
      // though this program includes no generated header that would give typed access to it.
      if (rest.ByteSizeLong() > 0) scontext.insert(m.full_name());
      if (file->package() == kLocal) {
        // The second condition keeps bidirectional methods out, since those stream from the client
        // as well.
        if (m.client_streaming() && !m.server_streaming()) local_client_only.insert(m.full_name());
        if (m.options().deprecated()) local_deprecated.insert(m.full_name());
      }
    });
    ForEachMessage(*file, [&](const pb::Descriptor& m) {
      pb::MessageOptions rest = m.options();
      // The map_entry option is set on the entry message behind each map field. If it stayed,
      // those messages would be taken for carriers of target_uid_field.
      rest.clear_map_entry();
      if (rest.ByteSizeLong() > 0) target_uid.insert(m.full_name());
    });
  }
  // Nine of these names are the whole of UserManager, which the service table gives 9 methods,
  // whereas PackageManager has the option on five of its 14. A method given any option other than
  // deprecated has to be added here.
  EXPECT_EQ(scontext, (std::set<std::string>{
                          "velkora.apis.common.EndDeviceService.RemoveEndDevice",
                          "velkora.apis.common.PeripheralDeviceService.MountDisk",
                          "velkora.apis.common.UserManager.ListUIDs",
                          "velkora.apis.common.UserManager.QueryUserInfo",
                          "velkora.apis.common.UserManager.UpdateUserInfo",
                          "velkora.apis.common.UserManager.ChangeRole",
                          "velkora.apis.common.UserManager.ResetPassword",
                          "velkora.apis.common.UserManager.DeleteUser",
                          "velkora.apis.common.UserManager.CreateUser",
                          "velkora.apis.common.UserManager.ForceResetPassword",
                          "velkora.apis.common.UserManager.CheckPassword",
                          "velkora.apis.sys.PackageManager.Install",
                          "velkora.apis.sys.PackageManager.Uninstall",
                          "velkora.apis.sys.PackageManager.SetUserPermissions",
                          "velkora.apis.sys.PackageManager.GetUserPermissions",
                          "velkora.apis.sys.PackageManager.PauseAppDownload",
                      }));
  // Just the common UserID carries the option; its namesake in velkora.apis.sys does not.
  EXPECT_EQ(target_uid, std::set<std::string>{"velkora.apis.common.UserID"});
  EXPECT_EQ(local_client_only, (std::set<std::string>{"velkora.apis.localdevice.RemoteControl.MouseMoveStream",
                                                       "velkora.apis.localdevice.RemoteControl.MouseWheelStream"}));
  EXPECT_EQ(local_deprecated, std::set<std::string>{"velkora.apis.localdevice.PhotoLibrary.ListPhotoMetas"});
}

// ---------------------------------------------------------------------------
// Lookups by full name

enum class Kind { kMessage, kEnum, kService, kMethod, kExtension };

// The file that declares `name` as a `kind`, or "" if the registry has none.
std::string DeclaringFile(Kind kind, const std::string& name) {
  // Stays null when the lookup finds nothing, which the end of the function turns into the empty
  // string that the table below uses for absent names.
  const pb::FileDescriptor* file = nullptr;
  // Each lookup answers for its own kind alone, so a name registered as something else counts as
  // absent: a message's name asked for as an enum gives "".
  switch (kind) {
    case Kind::kMessage:
      if (auto* d = Pool().FindMessageTypeByName(name)) file = d->file();
      break;
    case Kind::kEnum:
      if (auto* d = Pool().FindEnumTypeByName(name)) file = d->file();
      break;
    case Kind::kService:
      if (auto* d = Pool().FindServiceByName(name)) file = d->file();
      break;
    case Kind::kMethod:
      // A method descriptor has no file of its own to ask, so the way there leads through its
      // service.
      if (auto* d = Pool().FindMethodByName(name)) file = d->service()->file();
      break;
    case Kind::kExtension:
      if (auto* d = Pool().FindExtensionByName(name)) file = d->file();
      break;
  }
  return file == nullptr ? "" : file->name();
}

TEST(RegistryLookups, NamesAcrossPackagesResolveToTheirFiles) {
  // Rows with an empty file state what must not be found. Some pair the registered spelling with
  // the usual one: ChangeRoleReqeust is there and ChangeRoleRequest is not. Others show that case
  // matters, as with walkDir and WalkDir, or that a name in one package does not answer for
  // another, as with scontext.
  const struct {
    Kind kind;
    const char* name;
    const char* file;  // "" = not registered
  } cases[] = {
      {Kind::kMessage, "velkora.apis.common.BoxInfo", "common/box.proto"},
      {Kind::kMessage, "velkora.apis.common.ChangeRoleReqeust", "common/users.proto"},
      {Kind::kMessage, "velkora.apis.common.ChangeRoleRequest", ""},
      {Kind::kMessage, "velkora.apis.sys.BookmarkWitoutIcon", "sys/tvos.proto"},
      {Kind::kMessage, "velkora.apis.common.DirTreeResponse.FileInfo", "common/file_handler.proto"},
      {Kind::kMessage, "velkora.apis.sys.ButtonEventQueue.ButtonEvent", "sys/hal.proto"},
      {Kind::kMessage, "velkora.apis.localdevice.ListSinksRepsonse.Sink", "localdevice/remote-control.proto"},
      {Kind::kMessage, "velkora.apis.sys.AppStorageUsage.UserdataEntry", "sys/package_manager.proto"},
      {Kind::kEnum, "velkora.apis.sys.ButtonStream.ButtonEvent", "sys/btled.proto"},
      {Kind::kEnum, "velkora.apis.sys.ButtonEventQueue.ButtonEventKind", "sys/hal.proto"},
      {Kind::kEnum, "velkora.apis.common.SecurityContextMetaKey", "common/security_context.proto"},
      {Kind::kEnum, "velkora.boxservice.daemon.DriverFanMode", "baseos/driver.proto"},
      {Kind::kService, "velkora.apis.common.APIGateway", "common/gateway.proto"},
      {Kind::kService, "velkora.apis.sys.AccessControlerService", "sys/ingress.proto"},
      {Kind::kMethod, "velkora.apis.common.FileTransferService.StartQuque", "common/filetrans.proto"},
      {Kind::kMethod, "velkora.apis.common.FileTransferService.StartQueue", ""},
      {Kind::kMethod, "velkora.apis.common.FileHandler.walkDir", "common/file_handler.proto"},
      {Kind::kMethod, "velkora.apis.common.FileHandler.WalkDir", ""},
      {Kind::kMethod, "velkora.apis.localdevice.DeviceService.Query", "localdevice/device.proto"},
      {Kind::kMethod, "velkora.apis.localdevice.NetworkManager.Query", "localdevice/network.proto"},
      {Kind::kMethod, "velkora.apis.sys.NetworkManager.Query", ""},
      {Kind::kExtension, "velkora.apis.common.scontext", "common/security_context.proto"},
      {Kind::kExtension, "velkora.apis.common.target_uid_field", "common/security_context.proto"},
      {Kind::kExtension, "velkora.apis.sys.scontext", ""},
      // Namesakes: one short name, several full names.
      {Kind::kService, "velkora.apis.common.PermissionManager", "common/security_context.proto"},
      {Kind::kService, "velkora.apis.localdevice.PermissionManager", "localdevice/permission.proto"},
      {Kind::kService, "velkora.apis.sys.PermissionManager", ""},
      {Kind::kEnum, "velkora.apis.common.Permission", "common/security_context.proto"},
      {Kind::kEnum, "velkora.apis.localdevice.Permission", "localdevice/permission.proto"},
      {Kind::kService, "velkora.apis.sys.NetworkManager", "sys/network_manager.proto"},
      {Kind::kService, "velkora.apis.localdevice.NetworkManager", "localdevice/network.proto"},
      {Kind::kService, "velkora.apis.common.NetworkManager", ""},
      {Kind::kMessage, "velkora.apis.common.ShutdownRequest", "common/box.proto"},
      {Kind::kMessage, "velkora.boxservice.daemon.ShutdownRequest", "baseos/power.proto"},
      {Kind::kEnum, "velkora.apis.common.ShutdownRequest.Action", "common/box.proto"},
      {Kind::kEnum, "velkora.boxservice.daemon.ShutdownRequest.Action", "baseos/power.proto"},
      {Kind::kMessage, "velkora.apis.common.BootOption", "common/box.proto"},
      {Kind::kMessage, "velkora.boxservice.daemon.BootOption", "baseos/fault-fix.proto"},
      {Kind::kMessage, "velkora.apis.common.UserID", "common/users.proto"},
      {Kind::kMessage, "velkora.apis.sys.UserID", "baseos/hserver.proto"},
      {Kind::kEnum, "velkora.apis.common.Role", "common/users.proto"},
      {Kind::kEnum, "velkora.apis.sys.Role", "baseos/hserver.proto"},
      {Kind::kMessage, "velkora.apis.common.CreateUserRequest", "common/users.proto"},
      {Kind::kMessage, "velkora.apis.sys.CreateUserRequest", "baseos/hserver.proto"},
      {Kind::kMessage, "velkora.apis.common.ResetPasswordRequest", "common/users.proto"},
      {Kind::kMessage, "velkora.apis.sys.ResetPasswordRequest", "baseos/hserver.proto"},
      {Kind::kMessage, "velkora.apis.common.ListEndDeviceReply", "common/end_device.proto"},
      {Kind::kMessage, "velkora.apis.sys.ListEndDeviceReply", "baseos/hserver.proto"},
      {Kind::kMessage, "velkora.apis.common.AppInfo", "common/browseronly.proto"},
      {Kind::kMessage, "velkora.apis.sys.AppInfo", "sys/package_manager.proto"},
      {Kind::kMessage, "velkora.apis.common.FileHandlerInfo", ""},
      {Kind::kMessage, "velkora.apis.sys.FileHandlerInfo", "sys/package_manager.proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not fatal, so one run reports the rows that differ together. For an absent name both sides
    // are empty strings.
    EXPECT_EQ(DeclaringFile(c.kind, c.name), c.file);
  }
}

// Enum values are scoped as siblings of their enum, so like-named values of
// enums in different packages have different full names.
TEST(RegistryLookups, EnumValuesAreScopedBesideTheirEnum) {
  // The full name is that of the enum with its last part replaced by the value.
  // FarproxyRequest.LocationType with Unkonwn gives FarproxyRequest.Unkonwn, and DialerRole with
  // NORMAL_USER gives velkora.apis.sys.NORMAL_USER, directly in the package.
  const struct {
    const char* enum_name;
    const char* value;
    const char* full_name;
  } cases[] = {
      {"velkora.apis.common.UserClass", "NORMAL_USER", "velkora.apis.common.NORMAL_USER"},
      {"velkora.apis.sys.DialerRole", "NORMAL_USER", "velkora.apis.sys.NORMAL_USER"},
      {"velkora.apis.common.MsgType", "NORMAL", "velkora.apis.common.NORMAL"},
      {"velkora.apis.localdevice.Layer", "NORMAL", "velkora.apis.localdevice.NORMAL"},
      {"velkora.apis.sys.Role", "NORMAL", "velkora.apis.sys.NORMAL"},
      {"velkora.apis.common.Permission", "ACCESS_REMOVEABLE_STOREAGE",
       "velkora.apis.common.ACCESS_REMOVEABLE_STOREAGE"},
      {"velkora.apis.sys.FarproxyRequest.LocationType", "Unkonwn", "velkora.apis.sys.FarproxyRequest.Unkonwn"},
      {"velkora.apis.sys.ButtonStream.ButtonEvent", "BUTTON_UP", "velkora.apis.sys.ButtonStream.BUTTON_UP"},
      {"velkora.apis.sys.ButtonEventQueue.ButtonEventKind", "BUTTON_UP",
       "velkora.apis.sys.ButtonEventQueue.BUTTON_UP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    const pb::EnumDescriptor* type = Pool().FindEnumTypeByName(c.enum_name);
    ASSERT_NE(type, nullptr);
    // This lookup stays within one enum and takes the short name, so NORMAL can be asked of
    // MsgType, Layer and Role in turn without confusion.
    const pb::EnumValueDescriptor* value = type->FindValueByName(c.value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->full_name(), c.full_name);
    // The pool-wide lookup by full name has to lead to the same object as the way through the
    // enum. It would give a different one, or null, if the value were scoped elsewhere.
    EXPECT_EQ(Pool().FindEnumValueByName(c.full_name), value);
  }
}

// Namesakes are distinct types with their own shapes.
TEST(RegistryLookups, NamesakesAreDistinctTypes) {
  // Pairs of full names that end alike, each from two different packages.
  const struct {
    const char* a;
    const char* b;
  } messages[] = {
      {"velkora.apis.common.ShutdownRequest", "velkora.boxservice.daemon.ShutdownRequest"},
      {"velkora.apis.common.BootOption", "velkora.boxservice.daemon.BootOption"},
      {"velkora.apis.common.UserID", "velkora.apis.sys.UserID"},
      {"velkora.apis.common.ResetPasswordRequest", "velkora.apis.sys.ResetPasswordRequest"},
      {"velkora.apis.common.AppInfo", "velkora.apis.sys.AppInfo"},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.a);
    const pb::Descriptor* a = Pool().FindMessageTypeByName(m.a);
    const pb::Descriptor* b = Pool().FindMessageTypeByName(m.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Different objects with the same short name: name() is the last part of the full name,
    // without the package, so both halves of the check can hold at once.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->name(), b->name());
  }

  // The two Permission enums: seven values from 0 with a block from 1000,
  // against nine values 0 to 8.
  const pb::EnumDescriptor* common_permission = Pool().FindEnumTypeByName("velkora.apis.common.Permission");
  // Fetched before the checks so that both enums are known to exist when their values are
  // compared.
  const pb::EnumDescriptor* local_permission = Pool().FindEnumTypeByName("velkora.apis.localdevice.Permission");
  ASSERT_NE(common_permission, nullptr);
  ASSERT_NE(local_permission, nullptr);
  EXPECT_EQ(common_permission->value_count(), 7);
  // The lookup takes the number declared for a value and not its position, so 1003 is valid in an
  // enum of just seven values.
  EXPECT_EQ(common_permission->FindValueByNumber(1003)->name(), "ENDDEVICE_PHOTOLIBRARY");
  EXPECT_EQ(local_permission->value_count(), 9);
  // With nine values numbered from 0, the last one is 8.
  EXPECT_EQ(local_permission->FindValueByNumber(8)->name(), "USER_CONFIG");

  // The fault-fix daemon's boot option adds a fifth value.
  EXPECT_EQ(Pool().FindEnumTypeByName("velkora.apis.common.BootOption.BootOptionType")->value_count(), 4);
  // In proto3 the first enum value is 0, so number 4 is the one that follows the four values 0 to
  // 3. It is looked up in the daemon's enum, whose full name differs from the common one in the
  // package alone.
  EXPECT_EQ(Pool().FindEnumTypeByName("velkora.boxservice.daemon.BootOption.BootOptionType")
                ->FindValueByNumber(4)
                ->name(),
            "BOOT_OPTION_BACKUP_RESTORE");

  // The base-OS ResetPasswordRequest reserves 2 and puts new_password at 3.
  const pb::Descriptor* reset = Pool().FindMessageTypeByName("velkora.apis.sys.ResetPasswordRequest");
  // A reserved number cannot be given to a field, which keeps the gap between this message's
  // fields from being filled later.
  EXPECT_TRUE(reset->IsReservedNumber(2));
  EXPECT_EQ(reset->FindFieldByName("new_password")->number(), 3);
  // The common namesake has new_password at 3 as well. protobuf does not tie the numbers of two
  // separate messages together, so the agreement is checked for each of them.
  EXPECT_EQ(Pool().FindMessageTypeByName("velkora.apis.common.ResetPasswordRequest")
                ->FindFieldByName("new_password")
                ->number(),
            3);
}

TEST(RegistryLookups, OptionExtensionsAreFoundByExtendeeAndNumber) {
  // The messages that the two options extend come from google/protobuf/descriptor.proto, so that
  // file has to be registered before an extension can be looked up by its extendee.
  const pb::Descriptor* method_options = Pool().FindMessageTypeByName("google.protobuf.MethodOptions");
  const pb::Descriptor* message_options = Pool().FindMessageTypeByName("google.protobuf.MessageOptions");
  ASSERT_NE(method_options, nullptr);
  ASSERT_NE(message_options, nullptr);
  // An extension is identified by the message it extends together with its number, and both ways
  // of finding it have to give the same descriptor. That the two names are registered, and in
  // which file, is checked by NamesAcrossPackagesResolveToTheirFiles.
  EXPECT_EQ(Pool().FindExtensionByNumber(method_options, 70000),
            Pool().FindExtensionByName("velkora.apis.common.scontext"));
  EXPECT_EQ(Pool().FindExtensionByNumber(message_options, 70001),
            Pool().FindExtensionByName("velkora.apis.common.target_uid_field"));
  // Extension numbers count per extended message: 70001 is taken in MessageOptions, which says
  // nothing about MethodOptions, so this lookup has to find nothing.
  EXPECT_EQ(Pool().FindExtensionByNumber(method_options, 70001), nullptr);
}

}  // namespace
}  // namespace velkora::testing
