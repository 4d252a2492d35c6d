// kmachine's command line: its help, and what it refuses.
#include <gtest/gtest.h>

#include <memory>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Machine;

// Fixture that builds a new Machine in SetUp for each test; every test depends on it and is
// skipped when no binary directory is known.
class KmachineE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so no test ever uses a null machine.
    if (e2e::binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
    machine = std::make_unique<Machine>();
  }

  std::unique_ptr<Machine> machine;
};

TEST_F(KmachineE2eTest, RefusalsNameWhatIsWrong) {
  // Disk 0 is made first so the add-without-force failure has a disk to collide with, and so the
  // checks after the loop can show its 8 MiB image was left alone.
  ASSERT_EQ(machine->kmachine({"disk", "add", "0", "--size", "8M"}).status, 0);
  // A path under the test's directory that nothing creates; the cases use it as a machine root
  // that does not exist, and the end check shows no refusal created it.
  const std::string missing = (machine->dir() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 marks a command line that cannot be parsed; status 1, after the "Failures." comment,
  // marks a well-formed command that cannot be carried out.
  const Case cases[] = {
      {{}, 2, "kmachine: no command given"},
      {{"frob"}, 2, "kmachine: unknown command frob"},
      {{"--bogus", "disk", "list"}, 2, "kmachine: unknown option --bogus"},
      {{"--machine"}, 2, "kmachine: --machine needs a value"},
      {{"disk", "frob"}, 2, "kmachine disk: unknown disk command frob"},
      {{"disk", "add", "1", "--sise", "8M"}, 2, "kmachine disk: unknown option --sise"},
      {{"disk", "add", "1", "--size"}, 2, "kmachine disk: --size needs a value"},
      {{"disk", "add", "1", "--removable=yes"}, 2, "kmachine disk: --removable takes no value"},
      {{"disk", "add", "1", "8M"}, 2, "kmachine disk: unexpected argument 8M"},
      {{"disk", "add", "x1"}, 2, "kmachine disk: not a number: x1"},
      {{"disk", "mbr", "0", "7:2048:100", "--signatur", "5"}, 2, "kmachine disk: unknown option --signatur"},
      {{"vol", "format", "0:0", "ntfs", "--clustr", "4096"}, 2, "kmachine vol: unknown option --clustr"},
      {{"vol", "format", "0:0", "ext4"}, 2, "kmachine vol: unknown file system ext4"},
      {{"kv", "frob"}, 2, "kmachine kv: unknown kv command frob"},
      {{"reg", "set", "SOFTWARE\\K", "n", "qword:1"}, 2, "kmachine reg: unknown value type qword"},
      {{"evt", "add", "--source", "x", "--id", "1", "--kind", "fatal"}, 2, "kmachine evt: unknown --kind fatal"},
      {{"evt", "max-size", "1K"}, 2, "kmachine evt: the maximum size must be from 4096 to 4294967296 bytes"},
      {{"vss", "writer", "add", "w", "--rebot"}, 2, "kmachine vss: unknown option --rebot"},
      {{"vss", "fault", "DoSnapshotSt", "delay", "1s"}, 2, "kmachine vss: unknown snapshot operation DoSnapshotSt"},
      {{"vss", "fault", "Query", "hang"}, 2, "kmachine vss: Query takes a fail fault only"},
      {{"init", missing, "--os-version", "6.1"}, 2, "kmachine init: unknown option --os-version"},
      // Failures.
      {{"disk", "add", "0", "--size", "16M"}, 1, "kmachine disk: disk 0 exists; --force replaces it"},
      {{"--machine", missing, "disk", "add", "0"}, 1, "kmachine disk: machine root " + missing + " does not exist"},
      {{"--machine=" + missing, "reg", "dump"}, 1, "kmachine reg: machine root " + missing + " does not exist"},
      {{"reg", "get", "SOFTWARE\\Nope"}, 1, "kmachine reg: no key SOFTWARE\\Nope"},
  };
  for (const Case& c : cases) {
    const e2e::Outcome o = machine->kmachine(c.args);
    // The trace names the last argument, or "(none)" for the empty command line, so a failing case
    // can be told apart from the others.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    EXPECT_EQ(o.status, c.status) << o.output;
    // rfind(message, 0) == 0 holds only when the output begins with the message, so the refusal
    // must come first, though more text may follow it.
    EXPECT_EQ(o.output.rfind(c.message, 0), 0u) << o.output;
  }
  // Nothing was made on the way.
  EXPECT_FALSE(fs::exists(missing));
  // 8u << 20 is 8388608 bytes, the 8M of the first add; the refused "--size 16M" add without
  // --force did not resize it.
  EXPECT_EQ(fs::file_size(machine->root() / "disks" / "0.img"), 8u << 20);
  // Every case that names disk 1 is refused, so none of them may leave a 1.img behind.
  EXPECT_FALSE(fs::exists(machine->root() / "disks" / "1.img"));
}

TEST_F(KmachineE2eTest, ForceReplacesADisk) {
  ASSERT_EQ(machine->kmachine({"disk", "add", "0", "--size", "8M", "--removable"}).status, 0);
  // Writes a partition table into the image, so the forced add below can be shown to wipe it.
  ASSERT_EQ(machine->kmachine({"disk", "mbr", "0", "7:2048:8192"}).status, 0);
  // Uses the --size=4M form, and leaves out --removable: the listing's media=fixed shows the
  // replacement keeps none of the old disk's settings.
  ASSERT_EQ(machine->kmachine({"disk", "add", "0", "--size=4M", "--force"}).status, 0);
  const fs::path image = machine->root() / "disks" / "0.img";
  EXPECT_EQ(fs::file_size(image), 4u << 20);
  // Every byte of the new 4 MiB image is zero, so no part of the old table survives the
  // replacement.
  EXPECT_EQ(e2e::readFile(image), std::string(4u << 20, '\0'));  // the old partition table is gone
  // 4u << 20 is 4194304, the size= in the listing; sector and ready are shown although this add
  // never set them.
  EXPECT_EQ(machine->kmachine({"disk", "list"}).output,
            "0 " + image.string() + " size=4194304 sector=512 media=fixed ready=yes\n");
}

TEST_F(KmachineE2eTest, OptionsTakeTheirValueInEitherFormAndStringsTakeTheRest) {
  ASSERT_EQ(machine->kmachine({"disk", "add", "0", "--size=1M"}).status, 0);
  ASSERT_EQ(machine->kmachine({"disk", "mbr", "0", "7:2048:100", "--signature=0x11223344"}).status, 0);
  // Bytes 440 to 443 of the image's first sector, where the test expects the signature to be
  // written.
  const std::string sector = e2e::readFile(machine->root() / "disks" / "0.img").substr(440, 4);
  // 0x11223344 stored least significant byte first reads 44 33 22 11.
  EXPECT_EQ(sector, "\x44\x33\x22\x11");
  // Every word after --strings, "--help" included, is taken as a string and not as an option, so
  // no help is printed and the event is added.
  const e2e::Outcome added =
      machine->kmachine({"evt", "add", "--source=VSS", "--id", "0x2001", "--kind=error", "--strings", "a", "--help"});
  ASSERT_EQ(added.status, 0) << added.output;
  // The listing joins the kind, the source, the id in hex and each string with " | ".
  EXPECT_NE(machine->kmachine({"evt", "list"}).output.find("ERROR VSS 0x2001 | a | --help\n"), std::string::npos);
  ASSERT_EQ(machine->kmachine({"evt", "max-size", "64K"}).status, 0);
  // 64K reads back as 64 * 1024 = 65536 bytes; the refused "1K" case falls below the 4096-byte
  // floor.
  EXPECT_EQ(machine->kmachine({"evt", "max-size"}).output, "65536\n");
}

TEST_F(KmachineE2eTest, HelpListsEveryOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  };
  // Each case lists words that must appear somewhere in the help; the "disk add 0 --size 8M
  // --help" case shows that --help after a complete command still prints help rather than adding
  // the disk.
  const Case cases[] = {
      {{"--help"}, {"--machine", "init <root>", "--os", "--no-os", "disk add", "vol format", "kv enable", "reg get",
                    "svc start", "evt add", "fault add", "vss writer add"}},
      {{"init", "--help"}, {"--os", "--no-os"}},
      {{"disk", "--help"},
       {"--size", "--sector", "--removable", "--not-ready", "--device", "--force", "--extended", "--signature"}},
      {{"disk", "add", "--help"}, {"--force"}},
      {{"disk", "add", "0", "--size", "8M", "--help"}, {"--force"}},
      {{"vol", "--help"}, {"--cluster", "--label", "--guid", "--kind", "--image"}},
      {{"vss", "writer", "--help"},
       {"--class", "--instance", "--restore-method", "--restore-conditions", "--reboot", "--exclude", "--state",
        "--failure", "--logical", "--caption", "--type", "--selectable", "--notify", "--file", "--database", "--log"}},
      {{"evt", "add", "--help"}, {"--log", "--source", "--id", "--kind", "--category", "--strings"}},
      {{"kv", "-h"}, {"kv record", "kv fault"}},
      {{"reg", "--help"}, {"set <key>", "dump"}},
      {{"svc", "start", "--help"}, {"fail-report"}},
      {{"fault", "--help"}, {"fault add"}},
      {{"vss", "fault", "--help"}, {"PrepareForBackup", "DoSnapshotSet", "BackupComplete", "CreateSession", "Query"}},
  };
  for (const Case& c : cases) {
    // Help needs no machine root.
    std::vector<std::string> args{"--machine", (machine->dir() / "none").string()};
    // The root "none" is never created, so a status of 0 shows that help does not need a machine
    // root, where a real command would fail on it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Outcome o = machine->kmachine(args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(o.status, 0) << o.output;
    // Every help text, whatever the command, begins with this one usage prefix.
    EXPECT_EQ(o.output.rfind("usage: kmachine [--machine <root>] ", 0), 0u) << o.output;
    for (const std::string& word : c.listed) EXPECT_NE(o.output.find(word), std::string::npos) << word;
  }
}

}  // namespace
