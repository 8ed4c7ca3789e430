#include "app.hpp"

// The program reads no arguments.
int main() { return orvane::run(); }
