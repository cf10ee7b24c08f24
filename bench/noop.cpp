// The floor of the per-connection benchmark: a statically linked program that does
// nothing. No gate started per connection can cost less than this.
int main() {
    return 0;
}
