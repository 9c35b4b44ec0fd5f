# The number of parallel build and test jobs of the test scripts, read by scripts/test.sh and
# scripts/quick_test.sh: KEX_JOBS when set, else the number of processors.
jobs=${KEX_JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0*)
    echo "KEX_JOBS is '$jobs': give the number of parallel jobs, 1 or more" >&2
    exit 1
    ;;
esac
