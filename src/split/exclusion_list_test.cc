#include "split/exclusion_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "split/list_file.h"
#include "testing/test_support.h"

namespace {

using Texts = std::vector<std::string>;
using Names = std::set<std::string>;

// Above 0, so `sortSplit` keeps the applications. It is also the owner and the group that
// `userList` gives its files.
constexpr int kUser = 1000;

std::string domainsJson(const Texts& entries) {
  std::string json = R"({"domains":[)";
  for (size_t i = 0; i < entries.size(); ++i) json += (i ? ",\"" : "\"") + entries[i] + "\"";
  return json + "]}";
}

// A decoding failure is recorded with the offending JSON and yields empty rules instead of a
// dereference of the failed result. The check is EXPECT because ASSERT cannot be used in a
// function that returns a value.
splitRules sorted(std::string_view json, int uid = kUser) {
  auto file = decodeSplit(json);
  EXPECT_TRUE(file) << json;
  return file ? sortSplit(*file, uid) : splitRules{};
}

TEST(ExclusionList, SortsDestinations) {
  struct Case {
    const char* fault;
    Texts entries;
    Texts domains, ips, nets, ips6, nets6;
  } cases[] = {
      {.fault = "entry not trimmed and lowered, or repeat kept",
       .entries = {" \\u00a0Example.COM\\t", "example.com"},
       .domains = {"example.com"}},
      {.fault = "Kelvin sign not lowered to k",
       .entries = {"\\u212aey.example"},
       .domains = {"key.example"}},
      {.fault = "unusable name kept",
       .entries = {"example.com.", "localhost", "_dmarc.example.com", "m\\u00fcnchen.de", "a b.com",
                   ""}},
      {.fault = "digit labels taken for an address",
       .entries = {"1.2.3.4.5", "010.0.0.1"},
       .domains = {"1.2.3.4.5", "010.0.0.1"}},
      {.fault = "mapped address not written as IPv4",
       .entries = {"192.0.2.1", "::FFFF:192.0.2.1"},
       .ips = {"192.0.2.1", "192.0.2.1"}},
      {.fault = "IPv6 address or network dropped, or a zone accepted",
       .entries = {"2001:DB8:0::1", "2001:db8::/32", "fe80::1%eth0"},
       .ips6 = {"2001:db8::1"},
       .nets6 = {"2001:db8::/32"}},
      {.fault = "IPv6 host bits not cleared",
       .entries = {"2001:db8:ffff::1/33", "2001:db8::7/128", "2001:ffff::/16"},
       .nets6 = {"2001:db8:8000::/33", "2001:db8::7/128", "2001::/16"}},
      {.fault = "wide IPv6 network kept, or odd prefix accepted",
       .entries = {"::/0", "2000::/3", "2001::/15", "2001:db8::/129", "2001:db8::/032",
                   "2001:db8::/"}},
      {.fault = "host bits not cleared",
       .entries = {"10.1.2.3/8", "192.0.2.7/32"},
       .nets = {"10.0.0.0/8", "192.0.2.7/32"}},
      {.fault = "wide network kept", .entries = {"10.0.0.0/7", "0.0.0.0/0"}},
      {.fault = "odd prefix text accepted",
       .entries = {"10.0.0.0/08", "10.0.0.0/+8", "10.0.0.0/33", "10.0.0.0/"}},
      {.fault = "mapped network not held to an IPv4 prefix of 8",
       .entries = {"::ffff:10.1.0.0/104", "::ffff:0.0.0.0/96", "::ffff:10.0.0.0/103",
                   "::ffff:10.0.0.0/64", "::ffff:192.0.2.1/128"},
       .nets = {"10.0.0.0/8", "192.0.2.1/32"}},
      {.fault = "address with a NUL accepted", .entries = {"192.0.2.1\\u0000"}},
  };
  // A list that a row does not set is expected to be empty, so all five are compared each time: an
  // entry sorted into the wrong list fails twice, once where it is missing and once where it
  // turned up.
  for (const Case& c : cases) {
    splitRules rules = sorted(domainsJson(c.entries));
    EXPECT_EQ(rules.domains, c.domains) << c.fault;
    EXPECT_EQ(rules.ips, c.ips) << c.fault;
    EXPECT_EQ(rules.nets, c.nets) << c.fault;
    EXPECT_EQ(rules.ips6, c.ips6) << c.fault;
    EXPECT_EQ(rules.nets6, c.nets6) << c.fault;
  }
}

// The limit counts distinct entries after trimming and lowering, before anything is classified.
// Hence an entry that gives no rule still uses up one of the 256 places.
TEST(ExclusionList, ConsidersOnlyThe256FirstDistinctEntries) {
  Texts entries;
  for (int i = 1; i <= 300; ++i) entries.push_back(numbered("d", i, ".example"));
  splitRules rules = sorted(domainsJson(entries));
  // Fatal on a mismatch, because `back()` on an empty vector is undefined.
  ASSERT_EQ(rules.domains.size(), 256u);
  EXPECT_EQ(rules.domains.back(), "d256.example");

  // Repeats take no place, unusable entries do; case variants are repeats.
  Texts mixed(254, "");
  // The count runs like this: 253 names, then the blank entry, trimmed to "", is the 254th. The
  // following "" repeats it. "Äb.example" is the 255th though it is no valid domain, and
  // "äB.example" lowers to the same text. "last.example" takes place 256, so "over.example" finds
  // the set full.
  for (int i = 0; i < 253; ++i) mixed[i] = numbered("f", i, ".example");
  mixed[253] = "  ";
  mixed.insert(mixed.end(),
               {"", "\\u00c4b.example", "\\u00e4B.example", "last.example", "over.example"});
  rules = sorted(domainsJson(mixed));
  EXPECT_EQ(rules.domains.back(), "last.example");
}

// Name and path of an application are judged separately, so one can be kept while the other is
// dropped. The trailing slash in "/usr/sbin/sshd/" must not hide the protected last element. A
// null application still adds an element to the decoded list, but its empty name and path give no
// rule.
TEST(ExclusionList, SortsApplications) {
  struct Case {
    const char* fault;
    std::string json;
    Names names, paths;
  } cases[] = {
      {.fault = "name or path not trimmed",
       .json = R"({"apps":[{"name":" firefox ","path":"\t/usr/bin/firefox "}]})",
       .names = {"firefox"},
       .paths = {"/usr/bin/firefox"}},
      {.fault = "protected program kept",
       .json =
           R"({"apps":[{"name":"sshd","path":"/usr/sbin/sshd/"},{"path":"/usr/bin/gnome-shell"}]})"},
      {.fault = "protection not case-sensitive",
       .json = R"({"apps":[{"name":"Sshd"}]})",
       .names = {"Sshd"}},
      {.fault = "path taken as a name", .json = R"({"apps":[{"name":"/usr/bin/firefox"}]})"},
      {.fault = "relative path kept", .json = R"({"apps":[{"path":"usr/bin/firefox"}]})"},
      {.fault = "path not cleaned",
       .json = R"({"apps":[{"path":"/usr/lib/firefox/../firefox//firefox"}]})",
       .paths = {"/usr/lib/firefox/firefox"}},
      {.fault = "member names matched with case",
       .json = R"({"Apps":[{"NAME":"a","Path":"/b","comment":1}],"extra":{"x":[null]}})",
       .names = {"a"},
       .paths = {"/b"}},
      {.fault = "null app or member not empty",
       .json = R"({"apps":[null,{"name":null,"path":"/p"}]})",
       .paths = {"/p"}},
  };
  for (const Case& c : cases) {
    splitRules rules = sorted(c.json);
    EXPECT_EQ(rules.names, c.names) << c.fault;
    EXPECT_EQ(rules.paths, c.paths) << c.fault;
  }
}

// Entries that no process can match are set aside as written, for the
// warning; everything else in the list still counts.
TEST(ExclusionList, NotesTheEntriesThatCanNeverMatch) {
  struct Case {
    const char* fault;
    std::string json;
    Texts want;
    Names names, paths;
  } cases[] = {
      {.fault = "relative path not noted",
       .json = R"({"apps":[{"path":"bin/game"},{"name":"game"}]})",
       .want = {R"({"path":"bin/game"})"},
       .names = {"game"}},
      {.fault = "name with a slash not noted",
       .json = R"({"apps":[{"name":"/usr/bin/curl"},{"path":"/usr/bin/curl"}]})",
       .want = {R"({"name":"/usr/bin/curl"})"},
       .paths = {"/usr/bin/curl"}},
      {.fault = "both members of one entry not noted in file order",
       .json = R"({"apps":[{"path":" ./x","name":"a/b"}]})",
       .want = {R"({"name":"a/b"})", R"({"path":" ./x"})"}},
      {.fault = "a line break left to split the message's line",
       .json = R"({"apps":[{"path":"x\ny"}]})",
       .want = {R"({"path":"x\ny"})"}},
      {.fault = "an entry that matches noted",
       .json = R"({"apps":[{"name":"sshd"},{"path":"/usr/bin/firefox"},{"name":" "},{"path":""}]})",
       .paths = {"/usr/bin/firefox"}},
  };
  for (const Case& c : cases) {
    splitRules rules = sorted(c.json);
    EXPECT_EQ(rules.neverMatching, c.want) << c.fault;
    EXPECT_EQ(rules.names, c.names) << c.fault;
    EXPECT_EQ(rules.paths, c.paths) << c.fault;
  }
}

// Only names have a limit; paths have none, so all 70 survive. Membership is tested rather than
// position because the set orders its names as text, not as they came.
TEST(ExclusionList, KeepsTheFirst64NamesAndEveryPath) {
  std::string json = R"({"apps":[)";
  for (int i = 1; i <= 70; ++i) {
    if (i > 1) json += ",";
    // The two pieces join into one object, for i = 1 `{"name":"n1","path":"/p1"}`.
    json += numbered(R"({"name":"n)", i);
    json += numbered(R"(","path":"/p)", i, "\"}");
  }
  splitRules rules = sorted(json + "]}");
  EXPECT_EQ(rules.names.size(), 64u);
  EXPECT_TRUE(rules.names.contains("n64"));
  EXPECT_FALSE(rules.names.contains("n65"));
  EXPECT_EQ(rules.paths.size(), 70u);
}

TEST(ExclusionList, ApplicationsOnlyForAUserOwner) {
  std::string json = R"({"apps":[{"name":"a","path":"/a"}],"domains":["a.example"]})";
  // Root and an unknown owner lose the applications, but the destinations stay and the uid is
  // passed on unchanged.
  for (int uid : {0, -1}) {
    splitRules rules = sorted(json, uid);
    EXPECT_TRUE(rules.names.empty()) << uid;
    EXPECT_TRUE(rules.paths.empty()) << uid;
    EXPECT_EQ(rules.domains, Texts{"a.example"}) << uid;
    EXPECT_EQ(rules.uid, uid);
  }
}

// The length rows use labels of at most 63 bytes, so that only the total can decide: 61 + 63 + 63
// + 63 and three dots make 253, and one byte more in the first label makes 254.
TEST(ExclusionList, ValidDomain) {
  struct Case {
    const char* fault;
    std::string text;
    bool want;
  } cases[] = {
      {.fault = "plain name refused", .text = "example.com", .want = true},
      {.fault = "punycode or digits refused", .text = "xn--80ak6aa92e.1.2", .want = true},
      {.fault = "trailing dot accepted", .text = "example.com.", .want = false},
      {.fault = "empty label accepted", .text = "a..com", .want = false},
      {.fault = "single label accepted", .text = "localhost", .want = false},
      {.fault = "upper case accepted", .text = "Example.com", .want = false},
      {.fault = "underscore accepted", .text = "_dmarc.example.com", .want = false},
      {.fault = "edge hyphen accepted", .text = "a-.com", .want = false},
      {.fault = "leading hyphen accepted", .text = "-a.com", .want = false},
      {.fault = "63-byte label refused", .text = std::string(63, 'a') + ".com", .want = true},
      {.fault = "64-byte label accepted", .text = std::string(64, 'a') + ".com", .want = false},
      {.fault = "253 bytes refused",
       .text = std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
               "." + std::string(63, 'd'),
       .want = true},
      {.fault = "254 bytes accepted",
       .text = std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
               "." + std::string(63, 'd'),
       .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDomain(c.text), c.want) << c.fault;
}

// The first name is not among the literals of `protectedNames`, so it has to come from `kCoreName`
// or `kHelperName`; renaming that program means changing this line too. The empty name is not
// protected.
TEST(ExclusionList, ProtectedNames) {
  EXPECT_TRUE(isProtectedName("korvelin-helper"));
  EXPECT_TRUE(isProtectedName("NetworkManager"));
  EXPECT_FALSE(isProtectedName("networkmanager"));
  EXPECT_FALSE(isProtectedName(""));
}

// The file itself: type, permissions and owner.

const char* kList = R"({"apps":[{"name":"firefox"}],"domains":["example.com"]})";

// Giving a file to another user takes root's privileges, so the tests that call this fail when run
// as an ordinary user.
std::string userList(const TempDir& dir, mode_t mode, const char* content = kList) {
  std::string path = writeWithMode(dir, "list.json", content, mode);
  EXPECT_EQ(::chown(path.c_str(), kUser, kUser), 0);
  return path;
}

// None of these modes lets the group or others write. Others need no read permission either, as
// 0600 and 0400 show.
TEST(ExclusionList, LoadsAUsersListReadableByAll) {
  for (mode_t mode : {0644, 0600, 0400, 04755}) {
    // A fresh directory for each mode, since the file name is the same every time.
    TempDir dir;
    auto rules = loadSplit(userList(dir, mode));
    ASSERT_TRUE(rules) << std::oct << mode << ": " << rules.error().message;
    EXPECT_EQ(rules->uid, kUser);
    EXPECT_EQ(rules->names, Names{"firefox"});
    EXPECT_EQ(rules->domains, Texts{"example.com"});
  }
}

TEST(ExclusionList, RefusesAFileOthersMayWrite) {
  // 0664 and 0620 open the file to the group, 0602 to others, 0666 to both. One such bit is enough
  // for refusal, even when the group is the owner's own.
  for (mode_t mode : {0664, 0666, 0620, 0602}) {
    TempDir dir;
    auto rules = loadSplit(userList(dir, mode));
    ASSERT_FALSE(rules) << std::oct << mode;
    EXPECT_EQ(rules.error().message, "список исключений доступен на запись чужим");
  }
}

// The link leads to a list that would load by itself, so its refusal shows that links are not
// followed. The FIFO has no writer: a plain blocking open for reading would hang here instead of
// failing.
TEST(ExclusionList, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  std::string target = userList(dir, 0644);
  std::string link = dir.file("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {link, fifo, dir.path()}) {
    auto rules = loadSplit(path);
    ASSERT_FALSE(rules) << path;
    EXPECT_EQ(rules.error().message, "список исключений — не обычный файл") << path;
  }
}

// `loadSplit` passes on a reading error as it is; only decoding errors get the prefix about an
// unreadable list.
TEST(ExclusionList, MissingFileGivesTheSystemsError) {
  TempDir dir;
  auto rules = loadSplit(dir.file("none.json"));
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message,
            "lstat " + dir.file("none.json") + ": No such file or directory");
}

// The file is not handed to `kUser` and keeps the test process as its owner, so the expected uid 0
// holds only when the tests run as root.
TEST(ExclusionList, RootsListHasNoApplications) {
  TempDir dir;
  auto rules = loadSplit(writeWithMode(dir, "list.json", kList, 0644));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->uid, 0);
  EXPECT_TRUE(rules->names.empty());
  EXPECT_EQ(rules->domains, Texts{"example.com"});
}

// The rows cover both kinds of decoding error: the empty file is a syntax error, the others are
// well-formed JSON of the wrong type. Only the prefix is compared, as the rest is the JSON
// reader's wording.
TEST(ExclusionList, UndecodableListNamesTheReason) {
  struct Case {
    const char* fault;
    const char* content;
  } cases[] = {
      {.fault = "empty file accepted", .content = ""},
      {.fault = "number among domains accepted", .content = R"({"domains":["a.com",5]})"},
      {.fault = "string as apps accepted", .content = R"({"apps":"firefox"})"},
      {.fault = "array at the top accepted", .content = "[]"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto rules = loadSplit(userList(dir, 0644, c.content));
    ASSERT_FALSE(rules) << c.fault;
    EXPECT_TRUE(rules.error().message.starts_with("список исключений не читается: ")) << c.fault;
  }
}

// The root target accepts null and changes nothing, so the decoded file stays empty and loading
// succeeds, with the owner still filled in.
TEST(ExclusionList, NullFileIsAnEmptyList) {
  TempDir dir;
  auto rules = loadSplit(userList(dir, 0644, " null\n"));
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->domains.empty() && rules->ips.empty() && rules->names.empty());
  EXPECT_EQ(rules->uid, kUser);
}

TEST(ExclusionList, ReadsAListUpToTheSizeLimit) {
  // Each `"x.example",` is 12 bytes, so the loop stops with the whole text at most 11 bytes under
  // `kMaxListBytes`. The repeats take no place among the 256 entries, which lets the final
  // "y.example" through and proves the file was read to its end.
  const std::string tail = R"("y.example"]})";
  std::string content = R"({"domains":[)";
  while (content.size() + 12 + tail.size() <= kMaxListBytes) content += "\"x.example\",";
  content += tail;
  TempDir dir;
  auto rules = loadSplit(userList(dir, 0644, content.c_str()));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->domains, (Texts{"x.example", "y.example"}));
}

}  // namespace
