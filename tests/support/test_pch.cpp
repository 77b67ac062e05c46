// Empty: test_pch only makes the precompiled header that the unit-test
// programs reuse (tests/CMakeLists.txt), and a target needs a source file.
