// Statistics, files and the command line.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "recv/store/files.h"
#include "recv/options.h"
#include "recv/ingest/stats.h"
#include "support/files.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using std::chrono::milliseconds;

namespace {

using support::fragmentCount;
using support::makeDatagram;
using support::makeImage;
using support::makeRecords;

using support::jsonArray;
using support::jsonGet;
using support::parseJson;

// Feeds the fragments of one image in order, with the same arrival time for each. A failed
// ASSERT_TRUE leaves only this helper, not the calling test, which then goes on and fails on its
// own numbers.
void sendImage(reassembly_state& r, const sender_key& key, const std::string& name,
               const std::vector<uint8_t>& image, steady_time now) {
  for (uint32_t k = 0; k < fragmentCount(image.size()); ++k) {
    const auto d = makeDatagram(image, k);
    ASSERT_TRUE(datagramReceive(r, key, name, d.data(), d.size(), now));
  }
}

// The expected numbers follow from what is sent. An image of 20000 bytes makes three fragments, so
// ten images from a give 30 fragments, and ten images within the second before the report give 10
// fps and 10 * 20000 = 200000 bytes per second.
TEST(Stats, JsonPerSenderAndTotals) {
  image_hub hub;
  reassembly_state r;
  // The reassembly keeps a pointer to the hub, so the hub is declared first and outlives it.
  r.hub = &hub;
  const steady_time t0{std::chrono::seconds(100)};
  // The reset fixes the start of the uptime: a report asked for at t0 + 1000 ms must say 1.0 s.
  reassemblyReset(r, t0);
  sender_key a, b;
  // The address in the key tells the senders apart; the name passed with each datagram is what the
  // report shows.
  a.address[15] = 1;
  b.address[15] = 2;
  const auto image = makeImage(20000, 1, 320, 240);
  // Ten images in one second from a, one lost fragment from b.
  for (int i = 0; i < 10; ++i) sendImage(r, a, "udp \"a\"", image, t0 + milliseconds(100 * i));
  // Index 2 is the last of the three fragments. Coming first, it shows that 0 and 1 are missing,
  // which accounts for one dropped image, two lost fragments and one drop for a gap. The datagram
  // itself is well formed, so it is still accepted.
  const auto d = makeDatagram(image, 2);
  ASSERT_TRUE(datagramReceive(r, b, "udp b", d.data(), d.size(), t0 + milliseconds(500)));
  // Three bytes are no usable datagram. It is refused and counted under datagrams_rejected alone:
  // the lost fragments stay at 2 and the dropped images at 1.
  const uint8_t tiny[3] = {};
  EXPECT_FALSE(datagramReceive(r, b, "udp b", tiny, sizeof tiny, t0));

  const auto tree = parseJson(statsJson(r, t0 + milliseconds(1000)));
  EXPECT_EQ(jsonGet<int>(tree, "images_complete"), 10);
  EXPECT_EQ(jsonGet<int>(tree, "images_dropped"), 1);
  EXPECT_EQ(jsonGet<int>(tree, "fragments_lost"), 2);
  EXPECT_EQ(jsonGet<int>(tree, "datagrams_rejected"), 1);
  EXPECT_DOUBLE_EQ(jsonGet<double>(tree, "uptime_s"), 1.0);
  // Keyed by name, so the checks below don't depend on the order in which the report lists the
  // senders.
  std::map<std::string, boost::json::value> senders;
  for (const auto& v : jsonArray(tree, "senders")) senders[jsonGet<std::string>(v, "sender")] = v;
  ASSERT_EQ(senders.size(), 2u);
  // The quotes in this name must be escaped in the JSON. Finding the sender again under the same
  // name after parsing proves that they were.
  const auto& sa = senders.at("udp \"a\"");
  EXPECT_EQ(jsonGet<std::string>(sa, "transport"), "udp");
  EXPECT_EQ(jsonGet<int>(sa, "images_complete"), 10);
  EXPECT_EQ(jsonGet<int>(sa, "images_dropped"), 0);
  EXPECT_EQ(jsonGet<int>(sa, "fragments"), 30);
  EXPECT_DOUBLE_EQ(jsonGet<double>(sa, "fps"), 10.0);
  EXPECT_DOUBLE_EQ(jsonGet<double>(sa, "bytes_per_second"), 200000.0);
  EXPECT_EQ(jsonGet<int>(sa, "last_image_size"), 20000);
  EXPECT_EQ(jsonGet<int>(sa, "width"), 320);
  EXPECT_EQ(jsonGet<int>(sa, "height"), 240);
  // Only the length is checked, since the test sets the steady clock of the reassembly and not the
  // time of day.
  EXPECT_EQ(jsonGet<std::string>(sa, "last_image_time").size(), 24u);  // 2024-05-01T12:00:00.250Z
  const auto& sb = senders.at("udp b");
  EXPECT_EQ(jsonGet<int>(sb, "images_dropped"), 1);
  EXPECT_EQ(jsonGet<int>(sb, "drops.gap"), 1);
  EXPECT_EQ(jsonGet<int>(sb, "fragments_lost"), 2);
  // Sender b never completed an image, so its time is null rather than some made-up date.
  EXPECT_TRUE(sb.at("last_image_time").is_null());

  // A sender that has gone silent shows 0 fps.
  const auto later = parseJson(statsJson(r, t0 + milliseconds(4000)));
  for (const auto& v : jsonArray(later, "senders")) EXPECT_EQ(jsonGet<double>(v, "fps"), 0.0);

  // The rate falls back to zero in the silence, while the counters keep their totals over both
  // senders.
  EXPECT_EQ(statusLine(r, t0 + milliseconds(4000)),
            "2 senders, 0.0 fps, 10 images, 1 dropped, 2 fragments lost");
}

// Fills the sender table past its limit and checks that the report stays small: the totals cover
// the whole table, but only the kSendersListed most recent senders are written out.
TEST(Stats, ARealSizeTableListsTheMostRecentSendersAndCountsTheRest) {
  reassembly_state r;
  r.limits.max_senders = 50000;
  const steady_time t0{std::chrono::seconds(100)};
  reassemblyReset(r, t0);
  // One byte more than the header, all zero. The result of each call is ignored below, because
  // this test is about the sender table and not about images.
  const std::vector<uint8_t> tiny(kUdpHeader + 1, 0);
  for (uint32_t k = 0; k < 60000; ++k) {
    sender_key key;
    // Three bytes of the address carry k, so all 60000 keys differ: 59999 is 0x00EA5F and gives
    // the bytes 00, EA, 5F.
    key.address[12] = static_cast<uint8_t>(k >> 16);
    key.address[13] = static_cast<uint8_t>(k >> 8);
    key.address[14] = static_cast<uint8_t>(k);
    datagramReceive(r, key, "udp " + std::to_string(k), tiny.data(), tiny.size(),
                    t0 + milliseconds(k));
  }
  // The table stops at its limit; the other 60000 - 50000 = 10000 senders must turn up as
  // senders_forgotten.
  ASSERT_EQ(r.senders.size(), 50000u);
  const std::string json = statsJson(r, t0 + std::chrono::seconds(100));
  EXPECT_LT(json.size(), 64u * 1024);  // 17 MB when every sender was listed
  const auto tree = parseJson(json);
  EXPECT_EQ(jsonGet<size_t>(tree, "udp_senders"), 50000u);
  EXPECT_EQ(jsonGet<size_t>(tree, "senders_not_listed"), 50000u - kSendersListed);
  EXPECT_EQ(jsonGet<size_t>(tree, "senders_forgotten"), 10000u);
  std::vector<std::string> names;
  for (const auto& v : jsonArray(tree, "senders"))
    names.push_back(jsonGet<std::string>(v, "sender"));
  ASSERT_EQ(names.size(), kSendersListed);
  // Each sender arrives one millisecond after the one before, so the newest has the highest
  // number. The list runs down from 59999, and its kSendersListed entries end at 60000 -
  // kSendersListed.
  EXPECT_EQ(names.front(), "udp 59999");
  EXPECT_EQ(names.back(), "udp " + std::to_string(60000 - kSendersListed));
}

// --- files ---

using support::readBytes;
using support::temp_dir;

// The names in a directory, without "." and "..". A hidden name such as ".tmp" is kept, so a
// temporary file left behind makes a comparison fail. A directory that can't be opened gives an
// empty set, because the loop ends at once on the null handle.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
      names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// An image of the first camera unless told otherwise.
published_image publishedOf(const std::vector<uint8_t>& bytes, const std::string& camera = "cam",
                            bool primary = true) {
  // The fields not set here keep their defaults. The bytes are copied into a shared, constant
  // vector, so the caller's image may change or go away afterwards.
  published_image p;
  p.jpeg = std::make_shared<const std::vector<uint8_t>>(bytes);
  p.camera = camera;
  p.primary = primary;
  return p;
}

// Numbering starts after the highest number found, 7, and not after the count or the last name
// read. Four images become 8, 9, 10 and 11, and with keep at 3 the files 3, 7 and 8 go. A name
// that is not a numbered image, notes.txt, is neither counted nor removed.
TEST(Files, LatestReplacedWholeAndDirectoryKeepsTheLastN) {
  temp_dir t;
  // Two images already there from an earlier run: numbering goes on after them.
  for (const char* name : {"0000000007.jpg", "0000000003.jpg"})
    std::ofstream(t.path + "/dir-" + name);
  mkdir((t.path + "/all").c_str(), 0755);
  mkdir((t.path + "/all/cam").c_str(), 0755);
  for (const char* name : {"0000000007.jpg", "0000000003.jpg", "notes.txt"})
    std::ofstream(t.path + "/all/cam/" + name) << "x";
  file_outputs f;
  f.output = t.path + "/latest.jpg";
  f.directory = t.path + "/all";
  f.keep = 3;
  const result<> opened = filesOpen(f);
  ASSERT_TRUE(opened.ok()) << opened.error;
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t i = 0; i < 4; ++i) {
    // Each image has its own size and seed, so a stale, mixed or cut-off file can't pass for the
    // new one.
    images.push_back(makeImage(1000 + i, i));
    filesWrite(f, publishedOf(images.back()));
    EXPECT_EQ(readBytes(f.output), images.back());
  }
  // The images go into a folder per camera; nothing is written directly into the directory.
  EXPECT_EQ(list(t.path + "/all"), (std::set<std::string>{"cam"}));
  EXPECT_EQ(list(t.path + "/all/cam"), (std::set<std::string>{"0000000009.jpg", "0000000010.jpg",
                                                              "0000000011.jpg", "notes.txt"}));
  EXPECT_EQ(readBytes(t.path + "/all/cam/0000000011.jpg"), images[3]);
  // With 8 as the number of images[0], file 9 holds images[1].
  EXPECT_EQ(readBytes(t.path + "/all/cam/0000000009.jpg"), images[1]);
  // No temporary file left behind.
  EXPECT_EQ(list(t.path), (std::set<std::string>{"all", "dir-0000000003.jpg", "dir-0000000007.jpg",
                                                 "latest.jpg"}));
  struct stat st {};
  ASSERT_EQ(stat(f.output.c_str(), &st), 0);
  // The mask leaves the permission bits only; st_mode holds the file type as well.
  EXPECT_EQ(st.st_mode & 0777, f.mode);
}

// Both outputs are reached through symbolic links here: latest.jpg points to a file that doesn't
// exist yet, and all points to the folder real, so all/cam and real/cam are the same place.
TEST(Files, ALinkIsWrittenThroughAndNumberingGoesOnPastTenDigits) {
  temp_dir t;
  mkdir((t.path + "/real").c_str(), 0755);
  ASSERT_EQ(symlink((t.path + "/real/latest.jpg").c_str(), (t.path + "/latest.jpg").c_str()), 0);
  ASSERT_EQ(symlink("real", (t.path + "/all").c_str()), 0);
  mkdir((t.path + "/real/cam").c_str(), 0755);
  std::ofstream(t.path + "/real/cam/9999999999.jpg") << "x";
  // Eleven digits, and more than 32 bits can hold. Compared as text, 9999999999 would sort after
  // 12345678901; compared as numbers, 12345678901 is the highest, and the next file must be
  // 12345678902.
  std::ofstream(t.path + "/real/cam/12345678901.jpg") << "x";
  file_outputs f;
  f.output = t.path + "/latest.jpg";
  f.directory = t.path + "/all";
  f.keep = 0;
  const result<> opened = filesOpen(f);
  ASSERT_TRUE(opened.ok()) << opened.error;
  const auto image = makeImage(500, 1);
  filesWrite(f, publishedOf(image));
  struct stat st {};
  // lstat looks at the link itself. stat would follow it and report a regular file whether or not
  // the link had been replaced.
  ASSERT_EQ(lstat(f.output.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(readBytes(t.path + "/real/latest.jpg"), image);
  EXPECT_EQ(readBytes(t.path + "/real/cam/12345678902.jpg"), image);
}

// Zero means no limit, not that no file is kept. The five images are all still there at the end.
TEST(Files, KeepZeroKeepsAll) {
  temp_dir t;
  file_outputs f;
  f.directory = t.path + "/new";  // created when missing
  f.keep = 0;
  const result<> opened = filesOpen(f);
  ASSERT_TRUE(opened.ok()) << opened.error;
  for (uint32_t i = 0; i < 5; ++i) filesWrite(f, publishedOf(makeImage(100, i)));
  EXPECT_EQ(list(f.directory + "/cam").size(), 5u);
}

// Two cameras write in turn with room for a single open folder, so each write pushes the other
// camera's folder out. If the numbers started again after that, there would be no 0000000003.jpg;
// with keep at 2, files 2 and 3 remain for each camera.
TEST(Files, EveryCameraItsOwnFilesAndTheFirstOneWithoutPercentC) {
  temp_dir t;
  file_outputs f;
  // %c becomes the camera's name and %% a single percent sign: camera door writes door-100%.jpg.
  f.output = t.path + "/%c-100%%.jpg";
  f.directory = t.path + "/all";
  f.keep = 2;
  f.max_folders = 1;  // a folder let go is read again: its numbers go on
  ASSERT_TRUE(filesOpen(f).ok());
  std::vector<std::vector<uint8_t>> a, b;
  for (uint32_t i = 0; i < 3; ++i) {
    a.push_back(makeImage(500 + i, i));
    filesWrite(f, publishedOf(a.back(), "door", true));
    b.push_back(makeImage(700 + i, 10 + i));
    filesWrite(f, publishedOf(b.back(), "10.0.0.2", false));
  }
  EXPECT_EQ(readBytes(t.path + "/door-100%.jpg"), a.back());
  EXPECT_EQ(readBytes(t.path + "/10.0.0.2-100%.jpg"), b.back());
  EXPECT_EQ(list(t.path + "/all/door"),
            (std::set<std::string>{"0000000002.jpg", "0000000003.jpg"}));
  EXPECT_EQ(readBytes(t.path + "/all/door/0000000003.jpg"), a[2]);
  EXPECT_EQ(readBytes(t.path + "/all/10.0.0.2/0000000003.jpg"), b[2]);
  EXPECT_EQ(list(t.path + "/all/10.0.0.2").size(), 2u);

  // Without %c, the file holds the first camera's images only.
  file_outputs g;
  g.output = t.path + "/first.jpg";
  ASSERT_TRUE(filesOpen(g).ok());
  filesWrite(g, publishedOf(a[0], "door", true));
  // The image of a camera that is not the primary one must leave the file alone, so it still holds
  // a[0] below.
  filesWrite(g, publishedOf(b[0], "10.0.0.2", false));
  EXPECT_EQ(readBytes(g.output), a[0]);

  // The pattern is read from left to right. In x%%c%c the %% gives a plain percent sign, the c
  // after it stays a letter, and only the last %c becomes yard.
  EXPECT_EQ(outputPath("/run/%c/x%%c%c", "yard"), "/run/yard/x%cyard");
  file_outputs h;
  // A camera's name may choose the file but not the folder, so this pattern is refused on opening,
  // before any image comes.
  h.output = t.path + "/%c/latest.jpg";
  EXPECT_EQ(filesOpen(h).error,
            "cannot write " + h.output + ": %c may stand in the file name only");
}

// Each place must be refused by filesOpen already, with a message that names the path. An empty
// output or directory leaves that part unused, so each case has one cause of failure.
TEST(Files, UnwritablePlacesAreRefused) {
  temp_dir t;
  std::ofstream(t.path + "/plain") << "x";
  mkdir((t.path + "/sub").c_str(), 0755);
  struct {
    std::string output, directory, message;
  } const cases[] = {
      {t.path + "/missing/latest.jpg", "",
       "cannot write " + t.path + "/missing/latest.jpg: No such file or directory"},
      {t.path + "/plain/latest.jpg", "",
       "cannot write " + t.path + "/plain/latest.jpg: Not a directory"},
      {t.path + "/sub", "", "cannot write " + t.path + "/sub: Is a directory"},
      {"", t.path + "/plain", "cannot write into " + t.path + "/plain: Not a directory"},
      {"", t.path + "/a/b",
       "cannot create directory " + t.path + "/a/b: No such file or directory"},
      {t.path + "/fifo", "", t.path + "/fifo is not a regular file; -o names the file to write"},
      {t.path + "/tofifo", "",
       t.path + "/tofifo is not a regular file; -o names the file to write"},
      {"", t.path + "/fifo", "cannot write into " + t.path + "/fifo: Not a directory"},
  };
  // Opening a FIFO for writing normally blocks until a reader comes, so a check that simply opened
  // the path could hang here. The link tofifo shows that the target of a link is judged, not the
  // link.
  ASSERT_EQ(mkfifo((t.path + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((t.path + "/fifo").c_str(), (t.path + "/tofifo").c_str()), 0);
  for (const auto& c : cases) {
    file_outputs f;
    f.output = c.output;
    f.directory = c.directory;
    const result<> opened = filesOpen(f);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error, c.message);
  }
}

// Covers the success and then a failure at the point of replacing the target.
TEST(Files, AtomicWriteReportsFailure) {
  temp_dir t;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(writeFileAtomic(t.path + "/a", data, sizeof data, 0644).ok());
  EXPECT_EQ(readBytes(t.path + "/a"), std::vector<uint8_t>(data, data + 3));
  mkdir((t.path + "/d").c_str(), 0755);
  std::ofstream(t.path + "/d/x") << "x";  // a non-empty directory cannot be replaced
  const result<> written = writeFileAtomic(t.path + "/d", data, sizeof data, 0644);
  EXPECT_FALSE(written.ok());
  // Only the start of the message is fixed; the system's reason after the colon is left open.
  EXPECT_NE(written.error.find("cannot write " + t.path + "/d: "), std::string::npos)
      << written.error;
  // A failed write must clean up after itself: no temporary file stands beside a and d.
  EXPECT_EQ(list(t.path), (std::set<std::string>{"a", "d"}));
}

// --- command line ---

// The options of a command line, or the message that refuses it.
result<recv_options> parseLine(std::vector<std::string> args) {
  // The program's name takes the place of argv[0]. It is inserted before any pointer is taken,
  // since inserting moves the strings and would leave earlier pointers dangling.
  args.insert(args.begin(), "camcast-recv");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The closing null pointer that argv has in main. The count passed on is args.size(), which
  // leaves it out.
  argv.push_back(nullptr);
  recv_options o;
  const result<> parsed = parseOptions(static_cast<int>(args.size()), argv.data(), o);
  if (!parsed) return failure{parsed.error};
  return o;
}

recv_options parse(const std::vector<std::string>& args) {
  const result<recv_options> parsed = parseLine(args);
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. After
  // a failure the test goes on with whatever value the result holds.
  EXPECT_TRUE(parsed.ok()) << parsed.error;
  return parsed.value;
}

TEST(Options, Defaults) {
  const recv_options o = parse({});
  EXPECT_TRUE(o.listen.udp);
  EXPECT_TRUE(o.listen.tcp);
  EXPECT_EQ(o.listen.udp_ports, std::vector<uint16_t>{5000});
  EXPECT_EQ(o.listen.tcp_ports, std::vector<uint16_t>{5000});
  EXPECT_TRUE(o.listen.addresses.empty());
  EXPECT_EQ(o.limits.quiet_time, milliseconds(200));
  // Sizes are in bytes: 16u << 20 is 16 MiB, or 16777216.
  EXPECT_EQ(o.limits.max_image, 16u << 20);
  EXPECT_TRUE(o.serve_http);
  EXPECT_EQ(o.http.address, "127.0.0.1");
  EXPECT_EQ(o.http.port, 8080);
  EXPECT_EQ(o.files.keep, 100u);
  EXPECT_EQ(o.limits.max_senders, 32u);
  EXPECT_EQ(o.limits.max_per_address, 8u);
  EXPECT_EQ(o.limits.idle_timeout, milliseconds(10000));
  EXPECT_EQ(o.http.max_connections, 256u);
  EXPECT_EQ(o.http.write_timeout, milliseconds(10000));
  EXPECT_EQ(o.max_memory, 256u << 20);
}

// The units differ between options: --tcp-idle-timeout and --write-timeout take seconds, so 3
// becomes 3000 ms, while --quiet-time takes milliseconds. Its value 3 is the lowest one accepted;
// BadCommandLinesEndWithOneLine has 2 refused.
TEST(Options, Bounds) {
  const recv_options o =
      parse({"--max-per-address", "2", "--tcp-idle-timeout", "3", "--max-http", "20",
             "--write-timeout", "4", "--max-memory", "64M", "--quiet-time", "3"});
  EXPECT_EQ(o.limits.max_per_address, 2u);
  EXPECT_EQ(o.limits.idle_timeout, milliseconds(3000));
  EXPECT_EQ(o.http.max_connections, 20u);
  EXPECT_EQ(o.http.write_timeout, milliseconds(4000));
  EXPECT_EQ(o.max_memory, 64u << 20);
  EXPECT_EQ(o.limits.quiet_time, milliseconds(3));
}

TEST(Options, Values) {
  const recv_options o = parse({"-p",
                                "6000",
                                "--udp-port=7000",
                                "-a",
                                "[::1]",
                                "-a",
                                "127.0.0.1",
                                "--quiet-time",
                                "50",
                                "--max-image",
                                "2M",
                                "--max-senders",
                                "4",
                                "-o",
                                "x.jpg",
                                "-d",
                                "dir",
                                "-k",
                                "0",
                                "--http",
                                "[::]:9000",
                                "--http-credentials",
                                "cred",
                                "-q"});
  // -p sets the port for both transports and --udp-port then replaces it for UDP alone, so TCP
  // stays at 6000.
  EXPECT_EQ(o.listen.udp_ports, std::vector<uint16_t>{7000});
  EXPECT_EQ(o.listen.tcp_ports, std::vector<uint16_t>{6000});
  // A repeated -a adds to the list in the order given, and the brackets around an IPv6 address are
  // taken off.
  EXPECT_EQ(o.listen.addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
  EXPECT_EQ(o.limits.quiet_time, milliseconds(50));
  EXPECT_EQ(o.limits.max_image, 2u << 20);
  EXPECT_EQ(o.limits.max_senders, 4u);
  EXPECT_EQ(o.files.output, "x.jpg");
  EXPECT_EQ(o.files.directory, "dir");
  EXPECT_EQ(o.files.keep, 0u);
  // The brackets separate the colons of the address from the one before the port: [::]:9000 gives
  // :: and 9000.
  EXPECT_EQ(o.http.address, "::");
  EXPECT_EQ(o.http.port, 9000);
  EXPECT_EQ(o.http.credentials_file, "cred");
  EXPECT_TRUE(o.quiet);
  EXPECT_FALSE(parse({"--no-http", "--no-tcp"}).serve_http);
  EXPECT_FALSE(parse({"--no-tcp"}).listen.tcp);
  EXPECT_EQ(parse({"--http-port", "81"}).http.port, 81);

  // Lists and ranges of ports, for both or each.
  EXPECT_EQ(parse({"-p", "5000-5002"}).listen.udp_ports, (std::vector<uint16_t>{5000, 5001, 5002}));
  EXPECT_EQ(parse({"-p", "5000-5002"}).listen.tcp_ports, (std::vector<uint16_t>{5000, 5001, 5002}));
  const recv_options lists = parse({"--udp-port", "5000,5002-5003", "--tcp-port", "6000-6001"});
  EXPECT_EQ(lists.listen.udp_ports, (std::vector<uint16_t>{5000, 5002, 5003}));
  EXPECT_EQ(lists.listen.tcp_ports, (std::vector<uint16_t>{6000, 6001}));
  // Port 0 is accepted when it stands alone; in a list with others it is refused, as in the case
  // 0,5000 further down.
  EXPECT_EQ(parse({"-p", "0"}).listen.udp_ports, std::vector<uint16_t>{0});
  // A name may be tied to one port of an address. For IPv6 the port follows the closing bracket.
  const recv_options named = parse({"--name", "10.0.0.2:5001=back", "--name", "[::1]:5002=desk"});
  ASSERT_EQ(named.cameras.names.size(), 2u);
  EXPECT_EQ(named.cameras.names[0].port, 5001);
  EXPECT_EQ(named.cameras.names[1].port, 5002);
  EXPECT_EQ(addressText(named.cameras.names[1].address), "::1");

  const recv_options c = parse({"--name", "10.0.0.2=door", "--name", "[::1]=desk", "--max-cameras",
                                "3", "--camera-timeout", "5"});
  ASSERT_EQ(c.cameras.names.size(), 2u);
  EXPECT_EQ(c.cameras.names[0].name, "door");
  EXPECT_EQ(addressText(c.cameras.names[0].address), "10.0.0.2");
  EXPECT_EQ(c.cameras.names[1].name, "desk");
  EXPECT_EQ(addressText(c.cameras.names[1].address), "::1");
  EXPECT_EQ(c.cameras.max_cameras, 3u);
  EXPECT_EQ(c.cameras.timeout, std::chrono::seconds(5));
  EXPECT_EQ(parse({}).cameras.max_cameras, 16u);
  EXPECT_EQ(parse({}).cameras.timeout, std::chrono::seconds(60));
}

TEST(Options, HelpAsksForTheUsageText) {
  // Whatever follows --help is not read (main prints the text on stdout and ends with status 0).
  for (const char* flag : {"--help", "-h"}) EXPECT_TRUE(parse({flag, "-p", "99999"}).help) << flag;
  EXPECT_FALSE(parse({}).help);
  // In this regular expression a dot doesn't match a line break, so (.|\n)* is needed to cross
  // lines. The order counts too: --no-http has to come before the help option.
  EXPECT_TRUE(std::regex_search(
      usageText(),
      std::regex("^Usage: camcast-recv \\[options\\]\n(.|\n)*--no-http(.|\n)*-h, --help")))
      << usageText();
}

// Each message is a regular expression, so literal parentheses are escaped. Those ending in $ fix
// the whole line, the others only its beginning. The range 1000-2000 is 1001 ports, over the limit
// of 256, and 5000-5001,5001 shows that duplicates are looked for after ranges are spread out.
TEST(Options, BadCommandLinesEndWithOneLine) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"-p", "65536"}, "^bad port '65536' \\(0 to 65535\\)$"},
      {{"-p", "-1"}, "^bad port '-1'"},
      {{"--udp-port", "x"}, "^bad UDP port 'x'"},
      {{"--udp-port", "5000-"}, "^bad UDP port '5000-'"},
      {{"--tcp-port", "5000,x"}, "^bad TCP port 'x'"},
      {{"-p", "5003-5000"}, "^bad port range '5003-5000' \\(the first port is the lower\\)$"},
      {{"-p", "5000,5000"}, "^bad port list '5000,5000': 5000 twice$"},
      {{"-p", "5000-5001,5001"}, "^bad port list '5000-5001,5001': 5001 twice$"},
      {{"-p", "0,5000"}, "^bad port list '0,5000': port 0 \\(any\\) only alone$"},
      {{"-p", "1000-2000"}, "^bad port list '1000-2000': more than 256 ports$"},
      {{"--name", "10.0.0.2:0=back"},
       "^bad port '0' in --name '10.0.0.2:0=back' \\(1 to 65535\\)$"},
      {{"-a", "localhost"}, "^bad address 'localhost' for --address$"},
      {{"--http", "8080"}, "^bad HTTP address '8080'"},
      {{"--http", "256.1.1.1:80"}, "^bad address '256.1.1.1' for --http$"},
      {{"--max-image", "0"}, "^bad maximum image size '0'"},
      {{"--quiet-time", "5ms"}, "^bad quiet time '5ms'"},
      {{"--name", "door"}, "^bad --name 'door' \\(ADDRESS=NAME"},
      {{"--name", "10.0.0.2=a.b"}, "^bad camera name 'a.b' in --name '10.0.0.2=a.b'"},
      {{"--name", "cam1=door"}, "^bad address 'cam1' in --name"},
      {{"--max-cameras", "0"}, "^bad number of cameras '0' \\(1 to 1000\\)$"},
      {{"--camera-timeout", "0"}, "^bad camera timeout '0'"},
      {{"--quiet-time", "2"},
       "^--quiet-time 2 is shorter than the 3 ms that camcast pauses after every fragment"},
      {{"--quiet-time", "0"}, "^--quiet-time 0 is shorter than the 3 ms"},
      {{"--tcp-idle-timeout", "0"}, "^bad TCP idle timeout '0'"},
      {{"--max-memory", "1T"}, "^bad memory budget '1T'"},
      {{"--no-udp", "--no-tcp"}, "^--no-udp and --no-tcp leave nothing to listen on$"},
      {{"--frobnicate"}, "^unknown option --frobnicate \\(see --help\\)$"},
      {{"-x"}, "^unknown option -x \\(see --help\\)$"},
      {{"-o"}, "^option -o needs an argument \\(see --help\\)$"},
      {{"extra"}, "^unexpected argument 'extra'"},
  };
  // The program prints the message as one line on stderr and ends with status
  // 1 (see the program's own tests).
  for (const auto& c : cases) {
    const result<recv_options> parsed = parseLine(c.args);
    EXPECT_FALSE(parsed.ok()) << c.args[0];
    // A line break inside the message would turn the single line promised on stderr into several.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
    EXPECT_TRUE(std::regex_search(parsed.error, std::regex(c.message)))
        << c.args[0] << ": " << parsed.error;
  }
}

}  // namespace
