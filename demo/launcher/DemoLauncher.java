// The demo's stand-in for the Velmoran launcher. It proves that the bootstrapper started
// it with the runtime it installed: one line on standard output (enough without a
// display), then a small window while a display is there.
//
// DEMO_LAUNCHER_AT="x,y" places the window (the demo sets it under Xvfb, where no window
// manager would keep it clear of the bootstrapper's window).

import java.awt.BorderLayout;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import javax.swing.BorderFactory;
import javax.swing.JButton;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JPanel;
import javax.swing.SwingConstants;
import javax.swing.SwingUtilities;
import javax.swing.WindowConstants;

public final class DemoLauncher {
    private DemoLauncher() {}

    public static void main(String[] args) throws Exception {
        System.out.println("Velmoran demo launcher is running: java " + System.getProperty("java.version")
                + " from " + System.getProperty("java.home") + ", working directory " + System.getProperty("user.dir"));
        System.out.flush();
        if (GraphicsEnvironment.isHeadless()) return;
        try {
            SwingUtilities.invokeAndWait(DemoLauncher::showWindow);
        } catch (Throwable t) {
            // A runtime without the X11 toolkit, or a display that went away.
            System.out.println("Velmoran demo launcher: no window (" + t + ")");
            System.exit(0);
        }
    }

    private static void showWindow() {
        JFrame frame = new JFrame("Velmoran Launcher (demo)");
        JLabel title = new JLabel("The Velmoran launcher is running", SwingConstants.CENTER);
        title.setFont(title.getFont().deriveFont(Font.BOLD, 18f));
        JLabel detail = new JLabel("java " + System.getProperty("java.version") + " from the installed runtime",
                SwingConstants.CENTER);
        JButton close = new JButton("Close");
        close.addActionListener(e -> System.exit(0));

        JPanel content = new JPanel(new BorderLayout(8, 8));
        content.setBorder(BorderFactory.createEmptyBorder(16, 16, 16, 16));
        content.add(title, BorderLayout.NORTH);
        content.add(detail, BorderLayout.CENTER);
        JPanel buttons = new JPanel();
        buttons.add(close);
        content.add(buttons, BorderLayout.SOUTH);

        frame.setContentPane(content);
        frame.setDefaultCloseOperation(WindowConstants.EXIT_ON_CLOSE);
        frame.setSize(440, 170);
        String at = System.getenv("DEMO_LAUNCHER_AT");
        if (at != null && at.matches("\\d+,\\d+")) {
            String[] xy = at.split(",");
            frame.setLocation(Integer.parseInt(xy[0]), Integer.parseInt(xy[1]));
        } else {
            frame.setLocationRelativeTo(null);
        }
        frame.setVisible(true);
    }
}
