/* Test fixture for the crash library: a shared object linked without a build id. */
int quaver_fixture_nobuildid_value(void)
{
    return 11;
}
