// Stands in for TWS on the X display: a main window and, owned by it, the
// dialog with which TWS asks whether to accept an incoming API connection,
// whose default button is OK. Run as `java Dialog.java DIALOG_TITLE
// FRAME_TITLE`. Prints "shown" once both are on screen, then one line for
// each button pressed; OK ends the program.
import java.awt.FlowLayout;
import javax.swing.JButton;
import javax.swing.JDialog;
import javax.swing.JFrame;
import javax.swing.SwingUtilities;

public class Dialog {
    static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        SwingUtilities.invokeAndWait(() -> {
            JFrame frame = new JFrame(args[1]);
            JButton frameButton = new JButton("Frame button");
            frameButton.addActionListener(e -> say("pressed frame"));
            frame.getContentPane().add(frameButton);
            frame.getRootPane().setDefaultButton(frameButton);
            frame.setBounds(20, 20, 300, 200);
            frame.setVisible(true);

            JDialog dialog = new JDialog(frame, args[0]);
            dialog.getContentPane().setLayout(new FlowLayout());
            JButton ok = new JButton("OK");
            ok.addActionListener(e -> {
                say("pressed OK");
                System.exit(0);
            });
            JButton cancel = new JButton("Cancel");
            cancel.addActionListener(e -> say("pressed Cancel"));
            dialog.getContentPane().add(ok);
            dialog.getContentPane().add(cancel);
            dialog.getRootPane().setDefaultButton(ok);
            dialog.pack();
            dialog.setLocation(200, 150);
            dialog.setVisible(true);
        });
        say("shown");
    }
}
