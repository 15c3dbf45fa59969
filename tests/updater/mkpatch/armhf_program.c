/* A program of the device's kind, built with the cross compiler: the
 * maker's check of updaters must take it. */
int main(void)
{
    return 0;
}
