#!/bin/sh
# The container entry of one pod of the members' Indexed Job: the pod's
# completion index picks its slice of the launch file's members, whose
# reports go to the shared folder the merge step reads. Run it by hand with
# the same variables to try a slice on one machine.
#   JOB_COMPLETION_INDEX  this pod's index, 0 to LYN_SLICES - 1 (set by the Job)
#   LYN_SLICES            how many pods share the members
#   LYN_PLAN              the launch file (see engine/member/README.md)
#   LYN_REPORTS           the shared folder for the reports
#   LYN_MEMBER            the member program (default /opt/lyn/lyn_member)
set -u
index=${JOB_COMPLETION_INDEX:?the Job sets JOB_COMPLETION_INDEX}
slices=${LYN_SLICES:?LYN_SLICES: how many pods share the members}
plan=${LYN_PLAN:?LYN_PLAN: the launch file}
reports=${LYN_REPORTS:-/reports}
member=${LYN_MEMBER:-/opt/lyn/lyn_member}
mkdir -p "$reports"
"$member" --launch "$plan" --slice "$index/$slices" --out "$reports"
status=$?
# The reports in the pod's log too, for a cluster without a shared volume.
echo "slice $index/$slices ended with $status"
exit "$status"
