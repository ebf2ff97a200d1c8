import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
import { AppRoot } from "./views/AppRoot";

const container = document.getElementById("root");
if (container) createRoot(container).render(<AppRoot />);
