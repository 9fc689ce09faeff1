#include "testing/input_rig.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellumo::testing {
namespace fs = std::filesystem;

namespace {

// Codes are written separated by spaces, with a trailing space and one newline: {1, 2} gives "1 2
// \n", and an empty list gives just the newline.
void write_codes(const fs::path& file, const std::vector<int>& codes) {
    std::ofstream out(file);
    for (int c : codes) out << c << ' ';
    out << '\n';
}

}  // namespace

// folder_ and log_ are made from dir_, so dir_ must be declared before them, as the header does.
// The held folder is made here so that hold() can write into it at once.
InputDevices::InputDevices() : folder_(dir_.path() / "input"), log_(dir_.path() / "asked.log") {
    fs::create_directories(folder_ / "held");
}

void InputDevices::add(const std::string& name, const std::vector<int>& codes) { write_codes(folder_ / name, codes); }

bool InputDevices::add_node(const std::string& name) {
    // The input devices' major number with the last minor the kernel gives out, so that even
    // where input drivers run this is no real device: opening it fails as it does without them.
    return ::mknod((folder_ / name).c_str(), S_IFCHR | 0666, makedev(13, 1023)) == 0;
}

void InputDevices::forbid(const std::string& name) {
    const fs::path file = folder_ / name;
    // As root, the file is given to another owner and keeps only owner and group bits, so root
    // without its override powers is refused like anyone else. Otherwise, or if chown fails, every
    // permission bit is cleared.
    if (::geteuid() == 0 && ::chown(file.c_str(), 65534, 65534) == 0)
        fs::permissions(file,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write,
                        fs::perm_options::replace);
    else
        fs::permissions(file, fs::perms::none, fs::perm_options::replace);
}

void InputDevices::hold(const std::string& name, const std::vector<int>& codes) {
    // Replaced whole, so that no question is answered from half a file.
    const fs::path next = folder_ / "held" / (name + ".next");
    write_codes(next, codes);
    // rename swaps the file in at once only within one filesystem, which is why the side file sits
    // in the same held folder.
    fs::rename(next, folder_ / "held" / name);
}

std::vector<std::pair<std::string, std::string>> InputDevices::environment() const {
    // LD_PRELOAD loads the shim named by PELLUMO_EVDEV_SHIM into the recorder; the other two
    // variables tell it which folder to serve and where to log.
    return {{"LD_PRELOAD", PELLUMO_EVDEV_SHIM},
            {"PELLUMO_TEST_INPUT_FOLDER", folder_.string()},
            {"PELLUMO_TEST_INPUT_LOG", log_.string()}};
}

std::vector<InputAnswer> InputDevices::answers() const {
    std::vector<InputAnswer> all;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        InputAnswer a;
        // A line is a time, a kind, a device and any number of codes: "1200 held event0 272" gives
        // at 1200, what "held", device "event0" and codes {272}. Lines lacking the first three
        // fields are skipped, and a log not yet written gives an empty list.
        if (!(words >> a.at >> a.what >> a.device)) continue;
        for (int c; words >> c;) a.codes.push_back(c);
        all.push_back(std::move(a));
    }
    return all;
}

std::optional<InputAnswer> InputDevices::wait_held(const std::string& name, const std::vector<int>& codes,
                                                   std::size_t after) const {
    // Rereads the whole log every 10 ms, up to 2000 times (at least 20 seconds). Answers before
    // index `after` are ignored, so those logged before a known count can be left out.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const auto all = answers();
        for (std::size_t i = after; i < all.size(); ++i)
            if (all[i].what == "held" && all[i].device == name && all[i].codes == codes) return all[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::vector<std::string> InputDevices::run_without_override(std::vector<std::string> argv) {
    // Users other than root already can't open forbidden files, so their command runs unchanged.
    // For root, setpriv drops both permission-override capabilities from the inheritable and
    // bounding sets, so the program it starts can't get them back.
    if (::geteuid() != 0) return argv;
    std::vector<std::string> line{"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                  "--bounding-set=-dac_override,-dac_read_search"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

}  // namespace pellumo::testing
