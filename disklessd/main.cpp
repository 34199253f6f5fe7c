// rpc.disklessd: answers boot-parameter requests for diskless clients.
#include "startup.hpp"

int main(int argc, char** argv)
{
    return disklessd::start(argc, argv);
}
