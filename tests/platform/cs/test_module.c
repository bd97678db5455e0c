/* A module for the loader tests. */
__attribute__((visibility("default"))) int kvzTestModuleAnswer(void) { return 42; }
