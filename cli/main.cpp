/*
 * Turns the command line into one run of the program. With no arguments, in a build that has the
 * window, it opens the window. Otherwise it answers --version and --help itself, or finds the
 * first word in a table of commands and hands that command the remaining words. Build flags decide
 * which entries the table holds, and the help text lists the same entries, so each build shows
 * only the commands it can run.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#ifdef PELLUMO_HAS_APP
#include "app/app.h"
#endif

namespace {

// One entry of the table: name must equal the first argument exactly, usage is the line shown in
// the help, and run gets the arguments after the name and returns the process exit code.
struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(pellumo::cli::Args);
};

// Commands are added here as they are built.
const Command kCommands[] = {
#ifdef PELLUMO_HAS_TRACK
    {"track", "track TAKE_FOLDER [--fps F] [--long-side L]   print the take's preview track as JSON",
     pellumo::cli::track},
#endif
#ifdef PELLUMO_HAS_EXPORT
    {"export",
     "export TAKE_FOLDER... [--format mp4|webm|gif] [--quality small|balanced|best] [--size S] [--fps F] "
     "[--output FILE]   export takes to MP4, WebM or GIF",
     pellumo::cli::export_},
    {"analyse", "analyse TAKE_FOLDER [--threshold-db DB] [--min-pause S]   find the pauses and cut them",
     pellumo::cli::analyse},
#endif
#ifdef PELLUMO_HAS_RECORD
    {"record",
     "record [--seconds N] [--microphone NAME|none] [--computer-sound] [--countdown]   record the monitor under the "
     "pointer, or --monitor NAME, --window ID, --area X,Y,W,H (--list shows them)",
     pellumo::cli::record},
    {"takes", "takes   list the takes of the library, newest first", pellumo::cli::takes},
#endif
#ifdef PELLUMO_HAS_DEMO
    {"demo",
     "demo [--here]   record a scripted scene, cut its pauses and export it (a display of its own unless --here)",
     pellumo::cli::demo},
#endif
};

void print_help(std::FILE* to) {
    std::fprintf(
        to, "Pellumo records the screen, the microphone and the pointer, and turns a take into a finished video.\n\n");
    std::fprintf(to,
                 "Usage: pellumo [COMMAND [ARGS]]\n\nWithout a command the program opens its window.\n\nCommands:\n");
    // string_view is not promised to end in a null, so each usage line is printed with an explicit
    // length.
    for (const auto& c : kCommands) std::fprintf(to, "  %.*s\n", int(c.usage.size()), c.usage.data());
    std::fprintf(to, "  --help   show this text\n");
    std::fprintf(to, "  --version   print the program's version\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The window and the short commands keep the signal handling they were started with; the long
    // commands take the stop signals themselves.
    pellumo::cli::restore_inherited_signal_mask();
    // argv[0], the program's path, is left out, so args[0] is the command word.
    std::vector<std::string_view> args(argv + 1, argv + argc);
#ifdef PELLUMO_HAS_APP
    // In a build without the window, empty arguments fall through to the help text below instead.
    if (args.empty()) return pellumo::run_app({});
    // For the program's own tests: WebKitWebDriver starts the program with this flag and drives its page.
    if (args.size() == 1 && args[0] == "--automation") return pellumo::run_app({.allow_automation = true});
#endif
    // The emptiness test guards args[0], because a build without the window reaches here with no
    // arguments too.
    if (!args.empty() && args[0] == "--version") {
        std::printf("pellumo %s\n", PELLUMO_VERSION);
        return 0;
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        print_help(stdout);
        return 0;
    }
    for (const auto& c : kCommands)
        if (args[0] == c.name) return c.run(pellumo::cli::Args(args).subspan(1));
    // An unknown word gets the help on stderr and exit code 2, apart from a command's own exit
    // codes.
    std::fprintf(stderr, "pellumo: unknown command \"%.*s\"\n\n", int(args[0].size()), args[0].data());
    print_help(stderr);
    return 2;
}
