"""User script of the example lab: loads the settings, runs the sweep and
prints the run file's tree.

    python run_experiment.py PORT
"""
import os
import sys

from Vesk.Base.exproot import Root
from Vesk.Utils import datafile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 5555
    os.chdir(HERE)  # save paths and copied settings are relative to the lab
    root = Root("127.0.0.1:{}".format(port))
    root.load_dir("settings")
    root.run("A", True, "N")
    print("run file:", os.path.abspath(root.DATA_FILE), root.LOG_KEY)
    datafile.print_tree(root.DATA_FILE)


if __name__ == "__main__":
    main()
