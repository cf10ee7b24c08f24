// The exec-chain floor of the per-connection benchmark: a statically linked program
// that only replaces itself with its arguments, environment unchanged. This is the
// least that any gate which hands the connection on can cost.
#include <unistd.h>

int main(int argc, char **argv, char **envp) {
    if (argc < 2)
        return 2;
    execve(argv[1], argv + 1, envp);
    return 127;
}
