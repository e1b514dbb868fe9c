// pellix: installs, removes and checks the multipath components.
#include <iostream>

#include "pellix.h"

namespace {

class StdOut : public pellix::Output {
public:
    void Write(std::string_view text) override { std::cout << text << std::flush; }
};

}  // namespace

int main(int argc, char** argv) {
    StdOut out;
    pellix::Library library;
    pellix::Pellix p(out, library);
    return p.Run(std::vector<std::string>(argv + 1, argv + argc));
}
