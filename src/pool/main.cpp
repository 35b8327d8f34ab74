#include "telemetry/log.hpp"

int main() {
    bravolt::init("info,ostrel=debug");
    return 0;
}
