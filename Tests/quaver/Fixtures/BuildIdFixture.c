/* Test fixture for the crash library: a shared object linked with a fixed build id and a version
   suffix. */
int quaver_fixture_buildid_value(void)
{
    return 7;
}
