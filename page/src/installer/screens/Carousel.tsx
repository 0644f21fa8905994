import { Text } from '@radix-ui/themes';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { imageUrl } from '../images';
import './screens.css';

export const CAROUSEL_INTERVAL_MS = 2000;

const slides = [
  { image: 'install_carousel_1', text: 'hint_install_carousel_1' },
  { image: 'install_carousel_2', text: 'hint_install_carousel_2' },
  { image: 'install_carousel_3', text: 'hint_install_carousel_3' },
] as const;

/** Three slides in one place; the active one fades in as the last fades out. */
export function Carousel() {
  const { t } = useTranslation();
  const [active, setActive] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setActive((index) => (index + 1) % slides.length), CAROUSEL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <div className="carousel">
      {slides.map((slide, index) => (
        <div
          key={slide.image}
          data-testid="carousel-slide"
          data-active={index === active}
          aria-hidden={index !== active}
          className="carousel-slide"
          style={{ opacity: index === active ? 1 : 0 }}
        >
          <div className="carousel-picture">
            <img src={imageUrl(slide.image)} alt="" draggable={false} />
          </div>
          <Text as="p" size="2" align="center">
            {t(slide.text)}
          </Text>
        </div>
      ))}
    </div>
  );
}
