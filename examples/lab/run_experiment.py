"""User script of the example lab: loads the settings, runs the sweep, prints
the run file's tree, stores a plot of the main channel in the run file (the
viewer replots a run with it) and asks the plot windows for their pictures.

    python run_experiment.py PORT
"""
import os
import sys

from Vesk.Base.exproot import Root
from Vesk.Utils import datafile

HERE = os.path.dirname(os.path.abspath(__file__))

# Viewer code: W is the loaded run file, LG its runs, plt the viewer's axes.
MAIN_PLOT = """\
run = W[LG[-1]]
freq = run["VOLS"]["!src-freq"] / 1e9
for gate, amp in zip(run["VOLS"]["!dc-gate-volt"], run["DATA_dim"]["amp"]):
    plt.plot(freq, amp, "--" if gate < 0 else "-", label="gate %.2f V" % gate)
plt.set_xlabel("source frequency (GHz)")
plt.set_ylabel("|S21|")
plt.set_title(LG[-1])
plt.legend(fontsize="small")
"""


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 5555
    os.chdir(HERE)  # save paths and copied settings are relative to the lab
    root = Root("127.0.0.1:{}".format(port))
    root.load_dir("settings")
    root.run("A", True, "N")
    data_file = os.path.abspath(root.DATA_FILE)
    print("run file:", data_file, root.LOG_KEY)
    datafile.print_tree(data_file)
    # keep code that the user stored with the viewer
    if datafile.get_attr(data_file, datafile.FREE_CODE, "") == "":
        datafile.set_attr(data_file, datafile.FREE_CODE, MAIN_PLOT)
    # the windows write their pictures once they have drawn the whole run
    root.wmethod(root.GRAPHER + "-pictures", os.path.dirname(data_file))


if __name__ == "__main__":
    main()
