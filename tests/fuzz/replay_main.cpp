// Replays every seed under <dir>/<target>/ through its target, so the corpus
// (and every crash the fuzzers ever found) runs in each test run without
// clang. A broken invariant aborts; no seeds at all is a failure too.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [TARGET]\n", argv[0]);
        return 2;
    }
    fuzz_init();
    int total = 0;
    for (const auto &t : fuzz_targets) {
        if (argc > 2 && std::string(argv[2]) != t.name) continue;
        std::string dir = std::string(argv[1]) + "/" + t.name;
        std::vector<std::string> files;
        if (DIR *d = opendir(dir.c_str())) {
            while (auto *e = readdir64(d)) {
                std::string path = dir + "/" + e->d_name;
                struct stat st;
                if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    files.push_back(path);
            }
            closedir(d);
        }
        std::sort(files.begin(), files.end());
        if (files.empty()) {
            fprintf(stderr, "%s: no seeds in %s\n", t.name, dir.c_str());
            return 1;
        }
        bool verbose = getenv("REPLAY_VERBOSE") != nullptr;
        for (const auto &f : files) {
            if (verbose) fprintf(stderr, "%s\n", f.c_str());
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            t.run(bytes.data(), bytes.size());
        }
        printf("%s: %zu seeds replayed\n", t.name, files.size());
        total += (int)files.size();
    }
    return total > 0 ? 0 : 1;
}
